"""The service's limits, each with its reason."""

# Relay read size: large reads keep Python's per-chunk cost off the data path.
CHUNK = 256 * 1024
# StreamReader buffer limit; also bounds a visitor's HTTP request head.
STREAM_LIMIT = 64 * 1024
# Datagrams kept while a UDP tunnel's proxy connection is being set up.
UDP_QUEUE = 256
# Remote UDP sources remembered per tunnel (answers may go only to these).
UDP_SOURCES = 4096
# A UDP tunnel drops datagrams while this much is waiting to be written.
UDP_BACKLOG = 4 * 1024 * 1024
# Client ids remembered for reconnecting clients; the oldest are forgotten.
ISSUED_IDS = 10_000
# Bytes of a visitor's first request kept for routing by Host.
HTTP_HEAD_LIMIT = STREAM_LIMIT
