# The compiled kernel: NumPy views of one batch's buffers in, flat result arrays out. A buffer
# too short for the offsets or slots that index it, or offsets out of range or decreasing, is a
# ValueError naming the buffer.
from typing import Any, List, Optional, Set, Tuple

import numpy as np

def combine_best(r: int, first_row: int, row_offsets: np.ndarray, row_valid: Optional[np.ndarray],
                 hit_valid: Optional[np.ndarray], t: np.ndarray, flag: Optional[np.ndarray],
                 flag_valid: Optional[np.ndarray], map_offsets: np.ndarray, key_offsets: np.ndarray,
                 key_bytes: np.ndarray, pz: np.ndarray, px: np.ndarray, py: np.ndarray, ke: np.ndarray,
                 white_list: Optional[Set[str]]) -> Tuple[np.ndarray, ...]: ...
def filter_duphits_kept(row: np.ndarray, t_offsets: np.ndarray, t_list_valid: Optional[np.ndarray],
                        t: np.ndarray, t_valid: Optional[np.ndarray]) -> np.ndarray: ...

# Through the Arrow C Data and C Stream Interfaces: batches as (schema, array) PyCapsule
# pairs or a stream's capsule in, one (schema, array) capsule pair per result batch out.
# A lie in a batch's structure is a ValueError, a format the call doesn't read a TypeError.
def stream_schema(stream: Any) -> Any: ...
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
                          seed: Optional[int] = None) -> Tuple[Any, Any]: ...
