width, precision, fill = 12, 3, "*"
value = 3.14159
print(f"{value:{fill}^{width}.{precision}f}")
print(f"{f'{f"{f'{value!r:>{width}}'}"}'}")
print(f"{'a' if value else f'{value:{f"{width}"}}'}|{value=:>{width}}|{value = !s:<4}")
print(f"""{
    value
    # a comment inside a replacement field
    :{width}.{precision}}""")
print(f"{{literal}} {value:%Y-%m-%d} {value:{{}}>4} {value!a:{'>'}{width}}")
print(rf"\d{value:{width}}\n" fR'{value}' Rf"{value:\{width}}")
print(f"{f"{f"{f"{f"{f"{f"{f"{value}"}"}"}"}"}"}"}")
