"""Benchmark data sets shared by the scripts under bench/ (import after putting bench/ on sys.path)."""
