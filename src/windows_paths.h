// Windows path forms and reparse points: plain string and number logic,
// built everywhere so that the tests of every system check it; only the
// Windows unit uses it.
#ifndef TMCDFLAGS_WINDOWS_PATHS_H
#define TMCDFLAGS_WINDOWS_PATHS_H

#include "system.h"

#include <string>

// "D:", the start of a path on drive D.
bool begins_with_drive(const std::wstring& path);
// "\\?\" takes the rest as it is; "\\.\" names a device.
bool is_prefixed(const std::wstring& path);

// The form of an absolute Windows path that opens whatever its length:
// "\\?\D:\..." for a drive, "\\?\UNC\server\share\..." for a network path.
// Paths already in a "\\?\" or "\\.\" form, and paths that are not
// absolute, come back as they are.
std::wstring long_path(const std::wstring& absolute);

// A Windows reparse point that stands for another name: a symbolic link,
// a junction, a mount point.
bool is_link(unsigned long attributes, unsigned long reparse_tag);

// An entry's path in a folder as the system resolves both: the separator
// goes between unless the folder ends in one (a drive's root).
std::wstring entry_path(const std::wstring& folder, const std::wstring& name);

// Whether a Windows file ID is one: 0 is what a server without IDs gives,
// and all ones is FILE_INVALID_FILE_ID, an ID too long for 64 bits (ReFS).
bool is_file_id(std::uint64_t id);

// A file's identity from its volume serial number and file ID, unknown
// when the ID is none.
folder_identity windows_identity(std::uint64_t volume, std::uint64_t file_id);

// Whether a file opened by its path in a folder is the entry that folder
// listed, and not what a link or a folder put in the place of another
// leads to. An identity the system does not give proves nothing either
// way, and refuses nothing.
bool is_listed_file(const folder_identity& folder, const folder_entry& entry,
                    const folder_identity& opened);

#endif
