// libvelmo.so is velmo_core linked whole; the version script keeps only the QOR_SDK_* functions
// visible. This translation unit exists because a shared library needs at least one source.
