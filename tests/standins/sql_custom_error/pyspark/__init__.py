class SqlUnavailable(Exception):
    """Raised by the sql submodule on import, so callers can check the type."""
