name, form, width = "world", ">10", 8
greeting = t"Hello {name}!"
formatted = t"{name!r:{form}} and {name=} and {width:{width}d}"
raw = tr"\n{name}\t" Rt'{name}' TR"""{
    name
}"""
nested = t"{t'{name}'} {f'{t"{name}"}'}"
mixed = t"{name:{t'{width}'}}" t"{name}" t'{name!s}'
empty = t"" t'' t""""""
lam = t"{(lambda x: x)(name)}"
