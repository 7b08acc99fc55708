"""A first look at korvex_engine: the batching policy that every batched search uses."""

from korvex_engine.kernels import _batching

print("threads for 1000 queries:", _batching.resolve_num_threads(True, 1000))
print("chunk width for 10000 queries of 320 bytes in 1 MiB:",
      _batching.resolve_batch_size(10000, 320, max_bytes=1 << 20))
