from collections.abc import Buffer

STATISTICS: tuple[str, ...]

def rolling(
    values: Buffer,
    window: int,
    times: Buffer | None,
    span: int,
    min_periods: int,
    center: bool,
    closed: str,
    step: int,
    ddof: int,
    statistics: list[str],
    threads: int,
) -> tuple[Buffer, ...]: ...
def rolling_by_key(
    keys: Buffer,
    key_count: int,
    values: Buffer,
    window: int,
    times: Buffer | None,
    span: int,
    min_periods: int,
    center: bool,
    closed: str,
    step: int,
    ddof: int,
    statistics: list[str],
    threads: int,
) -> tuple[Buffer, ...]: ...
def paths(values: Buffer, window: int, variance: bool = True) -> tuple[int, int, int, int]: ...
