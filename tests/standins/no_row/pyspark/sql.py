# Importable, but without Row.


class Column:
    pass
