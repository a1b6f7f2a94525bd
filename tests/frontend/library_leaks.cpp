// Leaks inside system libraries that the frontend's tests reach, which LeakSanitizer would otherwise pin on
// the test that happened to run them. The stacks LeakSanitizer keeps stop where a library has no frame
// pointers, so the libraries are named where their own functions cannot be:
// - libfuse keeps two small strings of a session whose mount point the FUSE front detached itself (the
//   mount point copy of fuse_session_mount and an option of fuse_opt_add_arg);
// - libsmbclient forgets its log file's name (a talloc string of debug_set_logfile) each time a client
//   context is made; nothing else in the program allocates with talloc;
// - fontconfig leaves some of its configuration parse behind when GTK first loads the fonts.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:fuse_session_mount\n"
           "leak:fuse_opt_add_arg\n"
           "leak:libtalloc.so\n"
           "leak:libfontconfig.so\n";
}
