// The checked-in table of conformance tests that a backend does not pass yet: (backend fixture, test,
// reason). A row makes its test report itself skipped with the reason; a row that names no registered
// fixture or no test of the suite fails ConformanceTable.NoStaleRows. Remove a row once its test passes.
#include "connections/conformance_suite.h"

namespace orvo::test {

// Supplies the rows that the suite's SetUp and its stale-row check walk. SetUp compares a row's
// first two strings with the running fixture's name and with the test's name up to its '/', and on
// a match holds back the failures that follow. TearDown then reads the held results: the first
// failure becomes a skip quoting the row's reason, while a run without one is itself a failure. A
// row therefore never switches a test off, and its reason is text for the report that no code
// interprets.
const std::vector<KnownFailure>& known_failures() {
    // Built on the first call and kept until the program ends, because SetUp stores a pointer to
    // the matching row and TearDown still reads the reason through it. Both keys match exactly:
    // "pureftpd" does not cover "pureftpd-tls", so each needs a row. Write the fixture name with
    // its dashes: a test shown as MakeFolders/swift_s3_v2 is the row {"swift-s3-v2",
    // "MakeFolders"}. List a pair once, since SetUp does not stop at the first match and would set
    // up a second failure reporter over the first. Row order has no effect.
    static const std::vector<KnownFailure> table = {
        // {"backend-fixture", "TestName", "why it fails"},
        {"nginx-basic", "ConditionalReplaceAndDelete",
         "nginx's dav modules give no version tag (getetag) and ignore If-Match: a replacement or deletion "
         "is "
         "sent whatever the server holds"},
        {"b2-fake", "MakeFolders",
         "B2 stores no folders: one can be made below a folder that does not exist"},
        {"b2-fake", "MissingEntriesAndConflicts",
         "B2 stores no folders: a missing one lists empty and takes uploads; a file and a folder share "
         "names"},
        {"b2-fake", "RenameFilesAndFolders",
         "B2 moves no folders (the core never asks: can_rename is false)"},
        {"b2-fake", "RenameOntoExistingNames",
         "B2 moves no folders (the core never asks: can_rename is false)"},
        {"b2-fake", "DeleteFilesAndFolders",
         "deleting a B2 folder deletes its marker: files below it stay (the core deletes them first)"},
        {"box-fake", "RenameOntoExistingNames",
         "Box keeps one item per name in a folder and refuses a rename onto a name in use (a conflict)"},
        {"dropbox-fake", "MakeFolders",
         "Dropbox makes the missing folders of a path it writes: a folder can be made below a missing one"},
        {"dropbox-fake", "MissingEntriesAndConflicts",
         "Dropbox makes the missing folders of an upload's path, and answers a missing file's download with "
         "409"},
        {"dropbox-fake", "RenameOntoExistingNames", "Dropbox refuses a move onto a name in use (a conflict)"},
        {"gdrive-fake", "RenameOntoExistingNames",
         "Google Drive keeps items of one name side by side: a rename onto a name replaces nothing"},
        {"gcloud-fake", "RenameFilesAndFolders", "Cloud Storage has no folders to rename"},
        {"gcloud-fake", "RenameOntoExistingNames", "Cloud Storage has no folders to rename"},
        {"swift-s3-v2", "MakeFolders", "S3 has no folders: a marker object can be made under any prefix"},
        {"swift-s3-v4", "MakeFolders", "S3 has no folders: a marker object can be made under any prefix"},
        {"swift-s3-v2", "DeleteFilesAndFolders",
         "deleting a folder deletes its marker only (no conflict while objects are below it), and S3 "
         "answers 204 for a missing key"},
        {"swift-s3-v4", "DeleteFilesAndFolders",
         "deleting a folder deletes its marker only (no conflict while objects are below it), and S3 "
         "answers 204 for a missing key"},
        {"swift-v1", "DeleteFilesAndFolders",
         "deleting a folder deletes its marker object only (no conflict while objects are below it)"},
        {"swift-s3-v2", "MissingEntriesAndConflicts",
         "S3 lists a missing prefix as empty and stores keys under any prefix"},
        {"swift-s3-v4", "MissingEntriesAndConflicts",
         "S3 lists a missing prefix as empty and stores keys under any prefix"},
        {"onedrive-fake", "NonAsciiAndSpaceNames",
         "OneDrive keeps no blanks at the ends of a name: the name is sent trimmed, and listed so"},
        {"onedrivebusiness-fake", "NonAsciiAndSpaceNames",
         "OneDrive keeps no blanks at the ends of a name: the name is sent trimmed, and listed so"},
        {"sharepoint-fake", "NonAsciiAndSpaceNames",
         "OneDrive keeps no blanks at the ends of a name: the name is sent trimmed, and listed so"},
        {"pureftpd", "NonAsciiAndSpaceNames",
         "Pure-FTPd stores blanks at the ends of a name as '_': the upload fails its size check and the "
         "file stays local"},
        {"pureftpd-tls", "NonAsciiAndSpaceNames",
         "Pure-FTPd stores blanks at the ends of a name as '_': the upload fails its size check and the "
         "file stays local"},
    };
    // Returned by reference, not as a copy: a row pointer taken from a temporary vector would
    // dangle once SetUp's loop ended, before TearDown uses it.
    return table;
}

}  // namespace orvo::test
