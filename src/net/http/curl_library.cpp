/*
 * Loads libcurl at run time and defines libcurl's own function names as wrappers that forward to
 * the loaded copy, so callers need no link-time dependency on it. One macro list yields the table
 * of function pointers, the names to look up and the assignments that join the two. The first
 * wrapper call, or the first question about a load failure, triggers the load; its result is then
 * shared by the whole process. If an entry is null, its wrapper returns an error code, a null
 * pointer or a fixed text, or does nothing, so callers meet a missing libcurl through their
 * ordinary error handling.
 */
#include "net/http/curl_library.h"

#include "base/shared_library.h"

#include <curl/curl.h>

#include <cstdarg>
#include <iterator>

namespace net_http {

namespace {

// The name libcurl has carried since 7.16, and the one these headers are of.
char const* curl_library_name = "libcurl.so.4";

// Each expansion visits the names in this same order, which is what ties a looked-up address to
// its field. A new libcurl function needs a line here and a wrapper in the extern "C" block below.
#define ORVEX_CURL_FUNCTIONS(X) \
    X(curl_easy_cleanup)        \
    X(curl_easy_getinfo)        \
    X(curl_easy_init)           \
    X(curl_easy_pause)          \
    X(curl_easy_reset)          \
    X(curl_easy_setopt)         \
    X(curl_easy_strerror)       \
    X(curl_free)                \
    X(curl_global_init)         \
    X(curl_mime_addpart)        \
    X(curl_mime_data)           \
    X(curl_mime_filename)       \
    X(curl_mime_free)           \
    X(curl_mime_init)           \
    X(curl_mime_name)           \
    X(curl_mime_type)           \
    X(curl_multi_add_handle)    \
    X(curl_multi_cleanup)       \
    X(curl_multi_info_read)     \
    X(curl_multi_init)          \
    X(curl_multi_perform)       \
    X(curl_multi_poll)          \
    X(curl_multi_remove_handle) \
    X(curl_multi_setopt)        \
    X(curl_multi_wakeup)        \
    X(curl_share_init)          \
    X(curl_share_setopt)        \
    X(curl_slist_append)        \
    X(curl_slist_free_all)      \
    X(curl_url)                 \
    X(curl_url_cleanup)         \
    X(curl_url_dup)             \
    X(curl_url_get)             \
    X(curl_url_set)             \
    X(curl_url_strerror)

struct EntryPoints {
// The leading :: picks the global declaration from curl.h rather than the field of the same name,
// so each pointer has exactly the header's type, variadic ones included.
#define ORVEX_CURL_ENTRY(function) decltype(&::function) function = nullptr;
    ORVEX_CURL_FUNCTIONS(ORVEX_CURL_ENTRY)
#undef ORVEX_CURL_ENTRY
};

struct Library {
    void* handle = nullptr;
    EntryPoints entries;
    // Empty when shared_library::open reported no failure; otherwise the text that
    // curl_load_failure hands out.
    std::optional<std::string> failure;
};

#define ORVEX_CURL_NAME(function) #function,
// Index n here belongs to slot n of the address array in load: curl_easy_cleanup is 0,
// curl_easy_getinfo is 1.
constexpr char const* ENTRY_NAMES[] = { ORVEX_CURL_FUNCTIONS(ORVEX_CURL_NAME) };
#undef ORVEX_CURL_NAME

Library load(char const* name)
{
    // Starts out all null, so a slot that open does not fill becomes a null entry, which the
    // wrappers check for.
    void* addresses[std::size(ENTRY_NAMES)] {};
    auto opened = shared_library::open("libcurl", name, ENTRY_NAMES, addresses);
    Library library { opened.handle, {}, std::move(opened.failure) };
    void* const* address = addresses;
// Takes one address per name and steps on, so it relies on the list order matching ENTRY_NAMES.
#define ORVEX_CURL_ASSIGN(function) library.entries.function = reinterpret_cast<decltype(&::function)>(*address++);
    ORVEX_CURL_FUNCTIONS(ORVEX_CURL_ASSIGN)
#undef ORVEX_CURL_ASSIGN
    return library;
}

// Loaded once, by whichever thread calls first; never unloaded, since
// transfers may still run while static destructors do.
Library const& curl()
{
    // The static's initialisation makes concurrent first callers wait for one load. A failed load
    // is kept as well and not tried again, and curl_library_name is read only at this moment.
    static Library const* const library = new Library(load(curl_library_name));
    return *library;
}

// Picks the entry by member pointer and returns otherwise when it is null. Result is deduced from
// otherwise alone, which is why callers cast nullptr to the exact pointer type.
template <typename Function, typename Result, typename... Args>
Result call_or(Function EntryPoints::*entry, Result otherwise, Args... args)
{
    Function function = curl().entries.*entry;
    return function ? function(args...) : otherwise;
}

// The counterpart for functions without a result: with a null entry the call does nothing.
template <typename Function, typename... Args>
void call(Function EntryPoints::*entry, Args... args)
{
    if (Function function = curl().entries.*entry)
        function(args...);
}

// An easy or multi option's number says the type of its one argument. A
// callback travels as a plain function pointer: every one has the same
// representation.
template <typename Code, typename Handle, typename Option>
Code set_option(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list arguments)
{
    // The type bases in curl.h rise in steps of 10000, so the tests must run in ascending order.
    // CURLOPT_URL is 10002: it fails this test, passes the next and is read as void*. Reading the
    // argument as a type of another size or kind would be undefined behaviour, so a caller must
    // pass a real long for a number below 10000.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return set(handle, option, va_arg(arguments, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT)
        return set(handle, option, va_arg(arguments, void*));
    if (option < CURLOPTTYPE_OFF_T)
        return set(handle, option, va_arg(arguments, void (*)()));
    if (option < CURLOPTTYPE_BLOB)
        return set(handle, option, va_arg(arguments, curl_off_t));
    return set(handle, option, va_arg(arguments, void*));
}

} // namespace

// Loads libcurl if nothing has yet. The reference stays valid for the life of the process, because
// the Library behind it is never destroyed.
std::optional<std::string> const& curl_load_failure()
{
    return curl().failure;
}

namespace detail {

// Prefers the load failure over the caller's message, since a failed load is the root cause of
// whatever error followed it.
std::string curl_unavailable(std::string otherwise)
{
    return curl_load_failure().value_or(std::move(otherwise));
}

// Takes effect only before the first use of curl(), and must not race with it. Only the pointer is
// stored, so the string has to live until that load.
void open_curl_as(char const* library)
{
    curl_library_name = library;
}

// Works apart from the shared Library: neither curl_library_name nor an already loaded table is
// read or changed.
std::optional<std::string> try_loading_curl(char const* library)
{
    return shared_library::try_opening("libcurl", library, ENTRY_NAMES);
}

} // namespace detail
} // namespace net_http

using net_http::EntryPoints;

// libcurl's own names, so that the code above calls libcurl as usual. The
// parentheses keep the headers' type-checking macros of the same names out.
extern "C" {

void(curl_easy_cleanup)(CURL* curl)
{
    net_http::call(&EntryPoints::curl_easy_cleanup, curl);
}

CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...)
{
    auto get = net_http::curl().entries.curl_easy_getinfo;
    if (!get)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    // Every CURLINFO takes a pointer to where the result goes, so one void* serves them all, with
    // no choice by type. When the entry is null, the caller's variable is left unwritten.
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    return get(curl, info, out);
}

CURL*(curl_easy_init)(void)
{
    return net_http::call_or(&EntryPoints::curl_easy_init, static_cast<CURL*>(nullptr));
}

CURLcode(curl_easy_pause)(CURL* handle, int bitmask)
{
    return net_http::call_or(&EntryPoints::curl_easy_pause, CURLE_FAILED_INIT, handle, bitmask);
}

void(curl_easy_reset)(CURL* curl)
{
    net_http::call(&EntryPoints::curl_easy_reset, curl);
}

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...)
{
    auto set = net_http::curl().entries.curl_easy_setopt;
    if (!set)
        return CURLE_FAILED_INIT;
    // A variadic call cannot be passed on as it stands, so set_option reads the single argument by
    // its type and passes it anew.
    va_list arguments;
    va_start(arguments, option);
    CURLcode result = net_http::set_option(set, curl, option, arguments);
    va_end(arguments);
    return result;
}

char const*(curl_easy_strerror)(CURLcode code)
{
    return net_http::call_or(&EntryPoints::curl_easy_strerror, "libcurl is not loaded", code);
}

void(curl_free)(void* p)
{
    net_http::call(&EntryPoints::curl_free, p);
}

CURLcode(curl_global_init)(long flags)
{
    return net_http::call_or(&EntryPoints::curl_global_init, CURLE_FAILED_INIT, flags);
}

curl_mimepart*(curl_mime_addpart)(curl_mime* mime)
{
    return net_http::call_or(&EntryPoints::curl_mime_addpart, static_cast<curl_mimepart*>(nullptr), mime);
}

CURLcode(curl_mime_data)(curl_mimepart* part, char const* data, size_t datasize)
{
    return net_http::call_or(&EntryPoints::curl_mime_data, CURLE_FAILED_INIT, part, data, datasize);
}

CURLcode(curl_mime_filename)(curl_mimepart* part, char const* filename)
{
    return net_http::call_or(&EntryPoints::curl_mime_filename, CURLE_FAILED_INIT, part, filename);
}

void(curl_mime_free)(curl_mime* mime)
{
    net_http::call(&EntryPoints::curl_mime_free, mime);
}

curl_mime*(curl_mime_init)(CURL* easy)
{
    return net_http::call_or(&EntryPoints::curl_mime_init, static_cast<curl_mime*>(nullptr), easy);
}

CURLcode(curl_mime_name)(curl_mimepart* part, char const* name)
{
    return net_http::call_or(&EntryPoints::curl_mime_name, CURLE_FAILED_INIT, part, name);
}

CURLcode(curl_mime_type)(curl_mimepart* part, char const* mimetype)
{
    return net_http::call_or(&EntryPoints::curl_mime_type, CURLE_FAILED_INIT, part, mimetype);
}

CURLMcode(curl_multi_add_handle)(CURLM* multi_handle, CURL* curl_handle)
{
    return net_http::call_or(&EntryPoints::curl_multi_add_handle, CURLM_INTERNAL_ERROR, multi_handle, curl_handle);
}

CURLMcode(curl_multi_cleanup)(CURLM* multi_handle)
{
    return net_http::call_or(&EntryPoints::curl_multi_cleanup, CURLM_INTERNAL_ERROR, multi_handle);
}

// Null also means an empty queue to the caller; in the fallback msgs_in_queue is not written.
CURLMsg*(curl_multi_info_read)(CURLM* multi_handle, int* msgs_in_queue)
{
    return net_http::call_or(&EntryPoints::curl_multi_info_read, static_cast<CURLMsg*>(nullptr), multi_handle, msgs_in_queue);
}

CURLM*(curl_multi_init)(void)
{
    return net_http::call_or(&EntryPoints::curl_multi_init, static_cast<CURLM*>(nullptr));
}

CURLMcode(curl_multi_perform)(CURLM* multi_handle, int* running_handles)
{
    return net_http::call_or(&EntryPoints::curl_multi_perform, CURLM_INTERNAL_ERROR, multi_handle, running_handles);
}

// The fallback returns at once without waiting timeout_ms, so a loop around it must stop on the
// error code or it will spin.
CURLMcode(curl_multi_poll)(CURLM* multi_handle, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret)
{
    return net_http::call_or(&EntryPoints::curl_multi_poll, CURLM_INTERNAL_ERROR, multi_handle, extra_fds, extra_nfds, timeout_ms, ret);
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi_handle, CURL* curl_handle)
{
    return net_http::call_or(&EntryPoints::curl_multi_remove_handle, CURLM_INTERNAL_ERROR, multi_handle, curl_handle);
}

CURLMcode(curl_multi_setopt)(CURLM* multi_handle, CURLMoption option, ...)
{
    auto set = net_http::curl().entries.curl_multi_setopt;
    if (!set)
        return CURLM_INTERNAL_ERROR;
    va_list arguments;
    va_start(arguments, option);
    CURLMcode result = net_http::set_option(set, multi_handle, option, arguments);
    va_end(arguments);
    return result;
}

CURLMcode(curl_multi_wakeup)(CURLM* multi_handle)
{
    return net_http::call_or(&EntryPoints::curl_multi_wakeup, CURLM_INTERNAL_ERROR, multi_handle);
}

CURLSH*(curl_share_init)(void)
{
    return net_http::call_or(&EntryPoints::curl_share_init, static_cast<CURLSH*>(nullptr));
}

CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...)
{
    auto set = net_http::curl().entries.curl_share_setopt;
    if (!set)
        return CURLSHE_NOT_BUILT_IN;
    va_list arguments;
    va_start(arguments, option);
    CURLSHcode result = CURLSHE_BAD_OPTION;
    // Share options are numbered in plain sequence, with no type in the number, so set_option
    // cannot serve here and each option is listed with its argument type. An option not listed
    // gives CURLSHE_BAD_OPTION without reaching libcurl; a new one needs its own case.
    switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
        // The lock data constant is an enum, which arrives through the variadic call as an int.
        result = set(share, option, va_arg(arguments, int));
        break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
        result = set(share, option, va_arg(arguments, void (*)()));
        break;
    case CURLSHOPT_USERDATA:
        result = set(share, option, va_arg(arguments, void*));
        break;
    default:
        break;
    }
    va_end(arguments);
    return result;
}

// On null the old list is untouched and still the caller's to free, so the result should not
// overwrite the only pointer to it unchecked.
curl_slist*(curl_slist_append)(curl_slist* list, char const* data)
{
    return net_http::call_or(&EntryPoints::curl_slist_append, static_cast<curl_slist*>(nullptr), list, data);
}

void(curl_slist_free_all)(curl_slist* list)
{
    net_http::call(&EntryPoints::curl_slist_free_all, list);
}

CURLU*(curl_url)(void)
{
    return net_http::call_or(&EntryPoints::curl_url, static_cast<CURLU*>(nullptr));
}

void(curl_url_cleanup)(CURLU* handle)
{
    net_http::call(&EntryPoints::curl_url_cleanup, handle);
}

CURLU*(curl_url_dup)(CURLU* in)
{
    return net_http::call_or(&EntryPoints::curl_url_dup, static_cast<CURLU*>(nullptr), in);
}

// Without libcurl, part is not written and the code says out of memory; curl_load_failure holds
// the actual reason.
CURLUcode(curl_url_get)(CURLU* handle, CURLUPart what, char** part, unsigned int flags)
{
    return net_http::call_or(&EntryPoints::curl_url_get, CURLUE_OUT_OF_MEMORY, handle, what, part, flags);
}

CURLUcode(curl_url_set)(CURLU* handle, CURLUPart what, char const* part, unsigned int flags)
{
    return net_http::call_or(&EntryPoints::curl_url_set, CURLUE_OUT_OF_MEMORY, handle, what, part, flags);
}

char const*(curl_url_strerror)(CURLUcode code)
{
    return net_http::call_or(&EntryPoints::curl_url_strerror, "libcurl is not loaded", code);
}

} // extern "C"
