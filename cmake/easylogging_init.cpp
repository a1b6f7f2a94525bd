// The one definition of easylogging++'s process-wide storage.
#include <easylogging++.h>
INITIALIZE_EASYLOGGINGPP
