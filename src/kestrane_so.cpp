// The shared library's own translation unit; its contents come from the
// static libraries linked into it.
