// Windows path forms and reparse points: plain string and number logic,
// built everywhere so that the tests of every system check it.
#include "windows_paths.h"

namespace {

// As winnt.h defines them.
constexpr unsigned long attribute_reparse_point = 0x400;
constexpr unsigned long tag_name_surrogate = 0x20000000;

} // namespace

bool begins_with_drive(const std::wstring& path)
{
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool is_prefixed(const std::wstring& path)
{
    return path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\\\.\\") == 0;
}

std::wstring long_path(const std::wstring& absolute)
{
    if (is_prefixed(absolute))
        return absolute;
    if (absolute.compare(0, 2, L"\\\\") == 0)
        return L"\\\\?\\UNC\\" + absolute.substr(2);
    if (begins_with_drive(absolute) && absolute.size() >= 3 && absolute[2] == '\\')
        return L"\\\\?\\" + absolute;
    return absolute;
}

// Wine gives links to folders no tag at all (0), which no reparse point
// has: those are taken for links too.
bool is_link(unsigned long attributes, unsigned long reparse_tag)
{
    return (attributes & attribute_reparse_point) != 0 &&
           (reparse_tag == 0 || (reparse_tag & tag_name_surrogate) != 0);
}

std::wstring entry_path(const std::wstring& folder, const std::wstring& name)
{
    return !folder.empty() && folder.back() == '\\' ? folder + name : folder + L'\\' + name;
}

bool is_file_id(std::uint64_t id)
{
    return id != 0 && id != ~std::uint64_t{0};
}

folder_identity windows_identity(std::uint64_t volume, std::uint64_t file_id)
{
    return {is_file_id(file_id), volume, file_id};
}

// The folder's volume is the entry's: a mount point that leads to another
// volume is a link, and is not walked.
bool is_listed_file(const folder_identity& folder, const folder_entry& entry,
                    const folder_identity& opened)
{
    if (!opened.known || !is_file_id(entry.file))
        return true;
    return opened.file == entry.file && (!folder.known || opened.volume == folder.volume);
}
