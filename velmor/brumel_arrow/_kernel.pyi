# The compiled kernel, through the Arrow C Data and C Stream Interfaces: batches as (schema,
# array) PyCapsule pairs or a stream's capsule in, one (schema, array) capsule pair per result
# batch out. A lie in a batch's structure is a ValueError, a format the call doesn't read a
# TypeError.
from typing import Any, List, Optional, Set, Tuple

def stream_schema(stream: Any) -> Any: ...
# The address of an array capsule's struct, for pyarrow.RecordBatch._import_from_c.
def array_address(array: Any) -> int: ...
# threads: at least 1, a batch's rows (the filter's row values) shared by that many threads;
# seed: none for one read of the random device; max_square_sum: none for every combination,
# else only those whose best square sum is below it; carried: the positions of columns of
# fixed-width values each result batch carries after its own, its rows' values of them.
def combine_best_arrays(r: int, first_row: int, white_list: Optional[Set[str]],
                        batches: List[Tuple[Any, Any]], threads: int = 1,
                        hit_values: bool = False,
                        max_square_sum: Optional[float] = None,
                        carried: List[int] = ...) -> List[Tuple[Any, Any]]: ...
def combine_best_stream(r: int, white_list: Optional[Set[str]], stream: Any,
                        threads: int = 1, hit_values: bool = False,
                        max_square_sum: Optional[float] = None) -> List[Tuple[Any, Any]]: ...
def filter_duphits_arrays(batches: List[Tuple[Any, Any]], threads: int = 1,
                          seed: Optional[int] = None,
                          take: bool = False) -> Tuple[Any, Any, Optional[Any]]: ...
