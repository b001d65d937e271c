"""Quorvel: the oil-painting effect, exact and fast, on numpy arrays and files.

    import quorvel
    painted = quorvel.oil_paint(picture, brush=20, smoothness=20)

``picture`` is a ``uint8`` array of shape (height, width, 3) or (height, width, 4).
"""

from ._quorvel import __version__, oil_paint

__all__ = ["oil_paint", "__version__"]
