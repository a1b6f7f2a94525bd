// Leaks inside system libraries that the mount tests reach (see tests/frontend/library_leaks.cpp): libfuse
// keeps two small strings of a session whose mount point the FUSE front detached itself (the mount point
// copy of fuse_session_mount and an option of fuse_opt_add_arg).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:fuse_session_mount\n"
           "leak:fuse_opt_add_arg\n";
}
