type Alias = int
type Pair[T] = tuple[T, T]
type Bounded[T: (int, str), *Ts, **P] = Callable[P, tuple[T, *Ts]]
type Defaulted[T = int, *Ts = *tuple[int, ...], **P = [int, str]] = None


def first[T](items: list[T]) -> T:
    return items[0]


def bounded[T: Hashable = str, U: (int, float) = int](a: T, b: U) -> dict[T, U]:
    return {a: b}


async def gathered[*Ts, **P](*args: *Ts, **kwargs: P.kwargs) -> tuple[*Ts]:
    return args


class Box[T = object](Generic):
    type Inner[U: T] = list[U]

    def map[U](self, f: Callable[[T], U]) -> "Box[U]":
        return Box()


class Nested[T]:
    class Deeper[U: T, *Vs = *tuple[()]]:
        def method[W = int](self): ...
