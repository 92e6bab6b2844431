// The unit of the targets that make the precompiled headers (cmake/velk.cmake): it has nothing of its
// own, since a target needs one source to compile.
