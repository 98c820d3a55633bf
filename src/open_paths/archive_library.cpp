/*
 * Defines libarchive functions under their own names as thin forwarders through a table of
 * addresses, which the first call fills by loading the shared library. One macro list yields the
 * table's fields, the names to look up and the assignments between them, so the three keep the
 * same order. A forwarder whose table entry is null returns a fallback, or does nothing if it has
 * no result. The table and the reason for a failed load sit in one static object that all threads
 * share.
 */
#include "open_paths/archive_library.h"

#include "base/shared_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <iterator>

namespace open_paths {

namespace {

// The name libarchive has carried since 3.0, and the one these headers are of.
char const* archive_library_name = "libarchive.so.13";

// A further function needs a line here and a forwarder of the same name in the extern "C" block.
// The order is free, as everything that depends on it is generated from this list.
#define ORVEX_ARCHIVE_FUNCTIONS(X)      \
    X(archive_entry_filetype)           \
    X(archive_entry_hardlink)           \
    X(archive_entry_pathname)           \
    X(archive_entry_perm)               \
    X(archive_entry_set_hardlink)       \
    X(archive_entry_set_pathname)       \
    X(archive_entry_set_perm)           \
    X(archive_entry_size)               \
    X(archive_entry_symlink)            \
    X(archive_error_string)             \
    X(archive_read_data_block)          \
    X(archive_read_free)                \
    X(archive_read_new)                 \
    X(archive_read_next_header)         \
    X(archive_read_open_filename)       \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_format_tar)  \
    X(archive_write_close)              \
    X(archive_write_data_block)         \
    X(archive_write_disk_new)           \
    X(archive_write_disk_set_options)   \
    X(archive_write_finish_entry)       \
    X(archive_write_free)               \
    X(archive_write_header)

struct EntryPoints {
// The pointer's type is taken from libarchive's own header, so a forwarder that passes unsuitable
// arguments does not compile.
#define ORVEX_ARCHIVE_ENTRY(function) decltype(&::function) function = nullptr;
    ORVEX_ARCHIVE_FUNCTIONS(ORVEX_ARCHIVE_ENTRY)
#undef ORVEX_ARCHIVE_ENTRY
};

struct Library {
    void* handle = nullptr;
    EntryPoints entries;
    // Empty after a successful load.
    std::optional<std::string> failure;
};

#define ORVEX_ARCHIVE_NAME(function) #function,
constexpr char const* ENTRY_NAMES[] = { ORVEX_ARCHIVE_FUNCTIONS(ORVEX_ARCHIVE_NAME) };
#undef ORVEX_ARCHIVE_NAME

// Looks up the names in list order and hands the addresses out in that same order: the first name
// is archive_entry_filetype, so addresses[0] goes into the entry of that name.
Library load(char const* name)
{
    // The array starts out null, so an address that the opening does not fill in leaves its entry
    // null, and the forwarder falls back.
    void* addresses[std::size(ENTRY_NAMES)] {};
    auto opened = shared_library::open("libarchive", name, ENTRY_NAMES, addresses);
    Library library { opened.handle, {}, std::move(opened.failure) };
    void* const* address = addresses;
// Each expansion takes one address and steps to the next, so it must run exactly once for each
// name.
#define ORVEX_ARCHIVE_ASSIGN(function) library.entries.function = reinterpret_cast<decltype(&::function)>(*address++);
    ORVEX_ARCHIVE_FUNCTIONS(ORVEX_ARCHIVE_ASSIGN)
#undef ORVEX_ARCHIVE_ASSIGN
    return library;
}

// Loaded once, by whichever thread calls first; never unloaded.
Library const& archive_library()
{
    // The language lets one thread initialize the static while others wait for it. The object is
    // never deleted, so calls made while the program exits still find the table. The name is read
    // only here, and changing it later has no effect.
    static Library const* const library = new Library(load(archive_library_name));
    return *library;
}

// Result is deduced from the fallback alone, and the function's answer is converted to it. The
// fallback must therefore have the function's exact return type, or a wide result is cut down.
template <typename Function, typename Result, typename... Args>
Result call_or(Function EntryPoints::*entry, Result otherwise, Args... args)
{
    Function function = archive_library().entries.*entry;
    return function ? function(args...) : otherwise;
}

// The counterpart for functions without a result: with a null entry the call simply does nothing.
template <typename Function, typename... Args>
void call(Function EntryPoints::*entry, Args... args)
{
    if (Function function = archive_library().entries.*entry)
        function(args...);
}

} // namespace

std::optional<std::string> const& archive_load_failure()
{
    // Asking is itself a first call and loads the library if nothing has done so yet. The
    // reference stays valid for the life of the process.
    return archive_library().failure;
}

namespace detail {

void open_archive_as(char const* library)
{
    // Only the pointer is kept, so the string must live until the first call has read it. Nothing
    // guards the write against a thread that is loading at the same time.
    archive_library_name = library;
}

std::optional<std::string> try_loading_archive(char const* library)
{
    // The table in use is not touched, so a trial neither counts as the first call nor changes the
    // result of one.
    return shared_library::try_opening("libarchive", library, ENTRY_NAMES);
}

} // namespace detail
} // namespace open_paths

using open_paths::EntryPoints;
using open_paths::call;
using open_paths::call_or;

// libarchive's own names, so that the code above calls libarchive as usual.
// Without the library no handle is made and every call fails.
extern "C" {

__LA_MODE_T archive_entry_filetype(struct archive_entry* entry)
{
    // Zero is none of libarchive's file types, so the fallback cannot pass for a regular file or a
    // directory.
    return call_or(&EntryPoints::archive_entry_filetype, __LA_MODE_T {}, entry);
}

char const* archive_entry_hardlink(struct archive_entry* entry)
{
    return call_or(&EntryPoints::archive_entry_hardlink, static_cast<char const*>(nullptr), entry);
}

char const* archive_entry_pathname(struct archive_entry* entry)
{
    return call_or(&EntryPoints::archive_entry_pathname, static_cast<char const*>(nullptr), entry);
}

__LA_MODE_T archive_entry_perm(struct archive_entry* entry)
{
    return call_or(&EntryPoints::archive_entry_perm, __LA_MODE_T {}, entry);
}

void archive_entry_set_hardlink(struct archive_entry* entry, char const* target)
{
    call(&EntryPoints::archive_entry_set_hardlink, entry, target);
}

void archive_entry_set_pathname(struct archive_entry* entry, char const* name)
{
    call(&EntryPoints::archive_entry_set_pathname, entry, name);
}

void archive_entry_set_perm(struct archive_entry* entry, __LA_MODE_T perm)
{
    call(&EntryPoints::archive_entry_set_perm, entry, perm);
}

la_int64_t archive_entry_size(struct archive_entry* entry)
{
    // A plain 0 would make the result an int, and a size of 5,000,000,000 would come back as
    // 705,032,704.
    return call_or(&EntryPoints::archive_entry_size, la_int64_t {}, entry);
}

char const* archive_entry_symlink(struct archive_entry* entry)
{
    return call_or(&EntryPoints::archive_entry_symlink, static_cast<char const*>(nullptr), entry);
}

char const* archive_error_string(struct archive* handle)
{
    // Null here means that there is no text, so a caller has to check before building a message
    // from it.
    return call_or(&EntryPoints::archive_error_string, static_cast<char const*>(nullptr), handle);
}

int archive_read_data_block(struct archive* handle, void const** buffer, size_t* size, la_int64_t* offset)
{
    // A fatal result rather than ARCHIVE_EOF, so a copying loop cannot take the missing library
    // for the regular end of the data. The three outputs are left unwritten.
    return call_or(&EntryPoints::archive_read_data_block, ARCHIVE_FATAL, handle, buffer, size, offset);
}

int archive_read_free(struct archive* handle)
{
    // Without the library no handle was ever made, so there is nothing to release and freeing
    // counts as done.
    return call_or(&EntryPoints::archive_read_free, ARCHIVE_OK, handle);
}

struct archive* archive_read_new(void)
{
    // Null is the first sign a caller gets of a failed load; archive_load_failure has the reason.
    return call_or(&EntryPoints::archive_read_new, static_cast<struct archive*>(nullptr));
}

int archive_read_next_header(struct archive* handle, struct archive_entry** entry)
{
    // As with the data blocks, ARCHIVE_EOF would make an unloaded library look like an archive
    // without entries.
    return call_or(&EntryPoints::archive_read_next_header, ARCHIVE_FATAL, handle, entry);
}

int archive_read_open_filename(struct archive* handle, char const* name, size_t block_size)
{
    return call_or(&EntryPoints::archive_read_open_filename, ARCHIVE_FATAL, handle, name, block_size);
}

int archive_read_support_filter_gzip(struct archive* handle)
{
    return call_or(&EntryPoints::archive_read_support_filter_gzip, ARCHIVE_FATAL, handle);
}

int archive_read_support_format_tar(struct archive* handle)
{
    return call_or(&EntryPoints::archive_read_support_format_tar, ARCHIVE_FATAL, handle);
}

int archive_write_close(struct archive* handle)
{
    return call_or(&EntryPoints::archive_write_close, ARCHIVE_FATAL, handle);
}

la_ssize_t archive_write_data_block(struct archive* handle, void const* buffer, size_t size, la_int64_t offset)
{
    // The code is widened to la_ssize_t because a bare ARCHIVE_FATAL is an int and would narrow
    // the function's result as well.
    return call_or(&EntryPoints::archive_write_data_block, la_ssize_t {ARCHIVE_FATAL}, handle, buffer, size, offset);
}

struct archive* archive_write_disk_new(void)
{
    return call_or(&EntryPoints::archive_write_disk_new, static_cast<struct archive*>(nullptr));
}

int archive_write_disk_set_options(struct archive* handle, int flags)
{
    return call_or(&EntryPoints::archive_write_disk_set_options, ARCHIVE_FATAL, handle, flags);
}

int archive_write_finish_entry(struct archive* handle)
{
    return call_or(&EntryPoints::archive_write_finish_entry, ARCHIVE_FATAL, handle);
}

int archive_write_free(struct archive* handle)
{
    return call_or(&EntryPoints::archive_write_free, ARCHIVE_OK, handle);
}

int archive_write_header(struct archive* handle, struct archive_entry* entry)
{
    return call_or(&EntryPoints::archive_write_header, ARCHIVE_FATAL, handle, entry);
}

} // extern "C"
