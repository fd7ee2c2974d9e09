"""The exceptions and the warning category of the kelmora package.

Every failure of the library reaches Python as a :class:`Error` (or a subclass) whose text is
the library's own message, e.g. ``"-E- nc_hyperslab.cpp 120: NetCDF: Index exceeds dimension
bound for sst"``, and whose ``status`` is the format library's status (-1 when there is none).
"""


class Error(Exception):
    """A failure reported by libkelmora."""

    status: int = -1


class FileError(Error, OSError):
    """A file that cannot be opened, created, closed or listed."""


class MissingFileError(FileError, FileNotFoundError):
    """A file that does not exist: a :class:`FileError` that is also a FileNotFoundError,
    with errno, strerror and filename set as the operating system's own."""


class DatasetError(Error):
    """A dataset that is missing, or a read or write of it that failed."""


class ProductNotFoundError(Error, KeyError):
    """A product that the product table does not hold."""

    def __str__(self) -> str:  # KeyError would show the message quoted
        return Exception.__str__(self)


class TableError(Error):
    """A product table that cannot be read or does not parse."""


class KelmoraWarning(UserWarning):
    """A "-W- " warning of the library."""
