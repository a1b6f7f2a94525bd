// Leaks the leak checker of sanitizer builds does not report for this test binary: memory that libssh2
// 1.10 (Debian 12) keeps and never frees on its own. It frees neither the SFTP handles nor the packets
// still queued of a session whose connection has died (no call releases them without talking to the
// server), nor the methods list it keeps after a failed or partly successful sign-in. The SFTP backend
// closes every handle of a session that still works; these are the library's own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh2.so\n"; }
