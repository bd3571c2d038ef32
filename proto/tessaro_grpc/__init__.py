"""The Tessaro API's messages and service, generated from tessaro_grpc/*.proto.

The runner's package is imported first where it is installed: its extension
holds the C++ code generated from the same files, and the message classes
made after it is loaded are backed by that code instead of by messages built
from descriptors at run time, which parse and serialize several times
slower. Model code may import these modules before tessaro_protocol. (While
tessaro_protocol is being imported, it imports these modules itself.)
"""
import sys

if "tessaro_protocol" not in sys.modules:
    try:
        import tessaro_protocol  # noqa: F401
    except ImportError:  # only the messages are installed
        pass
