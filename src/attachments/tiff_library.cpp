/*
 * Defines functions with libtiff's own names that forward to entry points looked up in the shared
 * library at run time. One macro list yields the table of pointers, the table of names and the
 * assignments between them, so the three stay in the same order. The first forwarded call, or the
 * first question about a load failure, loads the library; the result is kept for the life of the
 * process. When an entry point is null, the forwarder returns the value that its callers take for
 * failure, or does nothing if it returns void.
 */
#include "attachments/tiff_library.h"

#include "base/shared_library.h"

#include <tiffio.h>

#include <cstdarg>
#include <iterator>

namespace attachments {

namespace {

// The name libtiff has carried since 4.5, and the one these headers are of.
char const* tiff_library_name = "libtiff.so.6";

// A function that this module starts to call needs an entry here and a forwarder below.
// TIFFGetField and TIFFGetFieldDefaulted are variadic and cannot pass their arguments on, so the
// list holds the va_list variants that they forward to.
#define ORVEX_TIFF_FUNCTIONS(X)               \
    X(TIFFClientOpenExt)                      \
    X(TIFFClose)                              \
    X(TIFFIsTiled)                            \
    X(TIFFOpenOptionsAlloc)                   \
    X(TIFFOpenOptionsFree)                    \
    X(TIFFOpenOptionsSetErrorHandlerExtR)     \
    X(TIFFOpenOptionsSetMaxSingleMemAlloc)    \
    X(TIFFOpenOptionsSetWarningHandlerExtR)   \
    X(TIFFReadRGBAImageOriented)              \
    X(TIFFReadScanline)                       \
    X(TIFFScanlineSize)                       \
    X(TIFFVGetField)                          \
    X(TIFFVGetFieldDefaulted)

struct EntryPoints {
// The leading :: picks the global declaration from tiffio.h rather than the member of the same
// name, and decltype takes only its type, so no call or link to libtiff comes from it.
#define ORVEX_TIFF_ENTRY(function) decltype(&::function) function = nullptr;
    ORVEX_TIFF_FUNCTIONS(ORVEX_TIFF_ENTRY)
#undef ORVEX_TIFF_ENTRY
};

struct Library {
    void* handle = nullptr;
    EntryPoints entries;
    std::optional<std::string> failure;
};

#define ORVEX_TIFF_NAME(function) #function,
constexpr char const* ENTRY_NAMES[] = { ORVEX_TIFF_FUNCTIONS(ORVEX_TIFF_NAME) };
#undef ORVEX_TIFF_NAME

Library load(char const* name)
{
    // Starts out all null, so a name whose address is not filled in leaves a null entry point,
    // which call and call_or check for.
    void* addresses[std::size(ENTRY_NAMES)] {};
    auto opened = shared_library::open("libtiff", name, ENTRY_NAMES, addresses);
    Library library { opened.handle, {}, std::move(opened.failure) };
    void* const* address = addresses;
// Takes the addresses in list order, the same order in which ENTRY_NAMES asked for them; a
// mismatch would put a function behind the wrong signature.
#define ORVEX_TIFF_ASSIGN(function) library.entries.function = reinterpret_cast<decltype(&::function)>(*address++);
    ORVEX_TIFF_FUNCTIONS(ORVEX_TIFF_ASSIGN)
#undef ORVEX_TIFF_ASSIGN
    return library;
}

// Loaded once, by whichever thread calls first; never unloaded.
Library const& tiff_library()
{
    // Initialising a local static is thread-safe: other first callers wait until the load is done.
    // The object is never deleted, so calls made while the program's statics are destroyed still
    // find it.
    static Library const* const library = new Library(load(tiff_library_name));
    return *library;
}

// The entry is a pointer to a member of EntryPoints, so the library gets loaded before the pointer
// is read and tested.
template <typename Function, typename Result, typename... Args>
Result call_or(Function EntryPoints::*entry, Result otherwise, Args... args)
{
    Function function = tiff_library().entries.*entry;
    return function ? function(args...) : otherwise;
}

template <typename Function, typename... Args>
void call(Function EntryPoints::*entry, Args... args)
{
    if (Function function = tiff_library().entries.*entry)
        function(args...);
}

} // namespace

std::optional<std::string> const& tiff_load_failure()
{
    return tiff_library().failure;
}

namespace detail {

// Takes effect only before tiff_library has run, since the name is read once, when its static is
// initialised. The pointer is stored, not the text, so the string must live until then.
void open_tiff_as(char const* library)
{
    tiff_library_name = library;
}

std::optional<std::string> try_loading_tiff(char const* library)
{
    return shared_library::try_opening("libtiff", library, ENTRY_NAMES);
}

} // namespace detail
} // namespace attachments

using attachments::EntryPoints;
using attachments::call;
using attachments::call_or;

// libtiff's own names, so that the code above calls libtiff as usual. Without
// the library nothing opens and every call fails.
extern "C" {

TIFF* TIFFClientOpenExt(char const* name, char const* mode, thandle_t handle, TIFFReadWriteProc read, TIFFReadWriteProc write,
    TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size, TIFFMapFileProc map, TIFFUnmapFileProc unmap, TIFFOpenOptions* options)
{
    return call_or(&EntryPoints::TIFFClientOpenExt, static_cast<TIFF*>(nullptr), name, mode, handle, read, write, seek, close, size,
        map, unmap, options);
}

void TIFFClose(TIFF* tiff)
{
    call(&EntryPoints::TIFFClose, tiff);
}

// The caller's output pointers travel on inside the va_list. Without the library they stay
// untouched and the answer is 0, the same as for a tag that is not set.
int TIFFGetField(TIFF* tiff, uint32_t tag, ...)
{
    va_list arguments;
    va_start(arguments, tag);
    int found = call_or(&EntryPoints::TIFFVGetField, 0, tiff, tag, arguments);
    va_end(arguments);
    return found;
}

int TIFFGetFieldDefaulted(TIFF* tiff, uint32_t tag, ...)
{
    va_list arguments;
    va_start(arguments, tag);
    int found = call_or(&EntryPoints::TIFFVGetFieldDefaulted, 0, tiff, tag, arguments);
    va_end(arguments);
    return found;
}

int TIFFIsTiled(TIFF* tiff)
{
    return call_or(&EntryPoints::TIFFIsTiled, 0, tiff);
}

TIFFOpenOptions* TIFFOpenOptionsAlloc(void)
{
    return call_or(&EntryPoints::TIFFOpenOptionsAlloc, static_cast<TIFFOpenOptions*>(nullptr));
}

void TIFFOpenOptionsFree(TIFFOpenOptions* options)
{
    call(&EntryPoints::TIFFOpenOptionsFree, options);
}

void TIFFOpenOptionsSetErrorHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler, void* user_data)
{
    call(&EntryPoints::TIFFOpenOptionsSetErrorHandlerExtR, options, handler, user_data);
}

void TIFFOpenOptionsSetMaxSingleMemAlloc(TIFFOpenOptions* options, tmsize_t limit)
{
    call(&EntryPoints::TIFFOpenOptionsSetMaxSingleMemAlloc, options, limit);
}

void TIFFOpenOptionsSetWarningHandlerExtR(TIFFOpenOptions* options, TIFFErrorHandlerExtR handler, void* user_data)
{
    call(&EntryPoints::TIFFOpenOptionsSetWarningHandlerExtR, options, handler, user_data);
}

int TIFFReadRGBAImageOriented(TIFF* tiff, uint32_t width, uint32_t height, uint32_t* raster, int orientation, int stop_on_error)
{
    return call_or(&EntryPoints::TIFFReadRGBAImageOriented, 0, tiff, width, height, raster, orientation, stop_on_error);
}

// Fails with -1 rather than 0, because callers test for a negative result.
int TIFFReadScanline(TIFF* tiff, void* buffer, uint32_t row, uint16_t sample)
{
    return call_or(&EntryPoints::TIFFReadScanline, -1, tiff, buffer, row, sample);
}

// A size of 0 makes decode's line buffer too short for a row, so it reports a failure before
// reading.
tmsize_t TIFFScanlineSize(TIFF* tiff)
{
    return call_or(&EntryPoints::TIFFScanlineSize, tmsize_t {}, tiff);
}

} // extern "C"
