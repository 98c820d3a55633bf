/*
 * Checks the normal form of an attachment against a table of JSON inputs and exact output texts,
 * then checks separately how positions in a list turn into default names. A row's input is parsed,
 * normalised with the row's position and dumped, and the text must equal the expected one
 * character for character. The rows move from rejected inputs through the plain fields, the kind
 * and the size to the choice of the one body an attachment carries. Rows share no state, so a new
 * one can go anywhere in the table.
 */
#include "gateway/client/attachments.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace {

using frame_table::J;
using gateway_client::normalize_gateway_attachment;

// One row of the table. The members point at string literals, which live as long as the program,
// so a row owns nothing and can be copied freely.
struct AttachmentCase {
    char const* what;
    // JSON text, not a plain string: "file.txt" with its inner quotes is a JSON string, and the
    // word null is the JSON null. Neither is an object, so both rows expect nothing back.
    char const* input;
    // Zero-based, while default names count from one: index 4 with an empty object gives
    // "attachment-5". It shows in the output only when the row has no usable name; a name of the
    // wrong type, such as ["n"], counts as none.
    std::size_t index;
    // Must be written exactly as dump() prints it: no spaces between tokens and keys in
    // alphabetical order at every level, because the library's default object type keeps its keys
    // sorted. An expectation with the right content but "name" before "kind" would fail.
    // Characters outside ASCII stay as they are, so 报告.pdf is not escaped.
    char const* expected; // nullptr when the attachment yields nothing
};

// The rows also fix how the kind is found. A known kind is trimmed but matched with its case, so "
// directory " is accepted while "Image" ends as "file". Without a usable kind, " image " in "type"
// gives "image", a usable "parsed" object gives "parsed", and content without a top-level path
// gives "text". A "parsedRef" alone does not give "parsed": the row with only that reference and a
// path expects "file".
TEST(AttachmentNormalisation, follows_its_table)
{
    // Each expected output holds at most one body, so many rows offer several candidates and show
    // which one wins. An image with a data URL becomes "imageRef", and its path moves inside as
    // "localPath" instead of making a "localFile". A parsed reference comes before the local file,
    // a template keeps its file even with content, and text-like content comes before a path. A
    // kind that was only derived does not make content text-like:
    // {"content":"x","localFile":{"path":"/l"}} gets the kind "text" but is still sent as a local
    // file.
    AttachmentCase const cases[] = {
        { "a string", R"("file.txt")", 0, nullptr },
        { "a number", "3", 0, nullptr },
        { "an array", R"([{"name":"a"}])", 0, nullptr },
        { "null", "null", 0, nullptr },
        { "an empty object", "{}", 0, R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "default name counts from one", "{}", 4, R"({"kind":"file","name":"attachment-5","source":"composer"})" },
        { "descriptive fields trimmed, unknown keys dropped",
            R"({"id":" a1 ","name":"\u3000 报告.pdf ","mimeType":" Application/PDF ","source":" drop ","foo":1})", 0,
            R"({"id":"a1","kind":"file","mimeType":"Application/PDF","name":"报告.pdf","source":"drop"})" },
        { "fields of the wrong type count as absent", R"({"id":5,"name":["n"],"source":"  ","kind":3})", 1,
            R"({"kind":"file","name":"attachment-2","source":"composer"})" },

        { "kind with a capital is unknown", R"({"kind":"Image"})", 0,
            R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "unknown kind", R"({"kind":"video"})", 0, R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "known kind trimmed", R"({"kind":" directory ","path":"/d"})", 0,
            R"({"kind":"directory","localFile":{"path":"/d"},"name":"attachment-1","source":"composer"})" },
        { "type image without kind", R"({"type":" image "})", 0,
            R"({"kind":"image","name":"attachment-1","source":"composer"})" },
        { "content without path is text", R"({"content":" hello "})", 0,
            R"({"inlineText":{"text":"hello"},"kind":"text","name":"attachment-1","source":"composer"})" },
        { "path and content is a file", R"({"content":"hello","path":"/a/b.bin"})", 0,
            R"({"kind":"file","localFile":{"path":"/a/b.bin"},"name":"attachment-1","source":"composer"})" },

        { "textual sizeBytes falls back to size", R"({"sizeBytes":"12","size":10})", 0,
            R"({"kind":"file","name":"attachment-1","sizeBytes":10,"source":"composer"})" },
        { "negative sizeBytes", R"({"sizeBytes":-1})", 0, R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "fractional sizeBytes", R"({"sizeBytes":1.5})", 0,
            R"({"kind":"file","name":"attachment-1","source":"composer"})" },
        { "zero size", R"({"sizeBytes":0,"size":9})", 0,
            R"({"kind":"file","name":"attachment-1","sizeBytes":0,"source":"composer"})" },
        { "largest size", R"({"size":18446744073709551615})", 0,
            R"({"kind":"file","name":"attachment-1","sizeBytes":18446744073709551615,"source":"composer"})" },

        { "inline image data kept with its blanks",
            R"({"kind":"image","name":"s.png","mimeType":" image/png ","data":"  data:image/png;base64,AAA",)"
            R"("path":" /tmp/s.png ","originalPath":" /orig/s.png "})",
            0,
            R"({"imageRef":{"dataUrl":"  data:image/png;base64,AAA","hasInlineData":true,"localPath":"/tmp/s.png",)"
            R"("mimeType":"image/png","originalPath":"/orig/s.png"},"kind":"image","mimeType":"image/png",)"
            R"("name":"s.png","source":"composer"})" },
        { "data URL scheme in capitals", R"({"type":"image","data":"DATA:IMAGE/JPEG;base64,/9j"})", 0,
            R"({"imageRef":{"dataUrl":"DATA:IMAGE/JPEG;base64,/9j","hasInlineData":true},"kind":"image",)"
            R"("name":"attachment-1","source":"composer"})" },
        { "page image reference with a web URL gets the top-level fields",
            R"({"kind":"image","imageRef":{"url":"HTTPS://cdn.example/x.png","w":1,"mimeType":"old"},)"
            R"("path":"/p.png","mimeType":"image/png"})",
            0,
            R"({"imageRef":{"localPath":"/p.png","mimeType":"image/png","url":"HTTPS://cdn.example/x.png","w":1},)"
            R"("kind":"image","mimeType":"image/png","name":"attachment-1","source":"composer"})" },
        { "unusable page image reference is copied unchanged",
            R"({"kind":"image","imageRef":{"url":"ftp://host/x.png"},"path":"/p.png","mimeType":"image/png"})", 0,
            R"({"imageRef":{"url":"ftp://host/x.png"},"kind":"image","mimeType":"image/png","name":"attachment-1",)"
            R"("source":"composer"})" },
        { "image that is not a data URL", R"({"kind":"image","data":"iVBORw0KGgo","path":"/i.png"})", 0,
            R"({"kind":"image","localFile":{"path":"/i.png"},"name":"attachment-1","source":"composer"})" },
        { "image without a reference gets a built parsed reference",
            R"({"kind":"image","path":" /p/s.png ","parsed":{"parser":" ocr ","summary":"  ","pages":3}})", 0,
            R"({"kind":"image","name":"attachment-1","parsedRef":{"parser":"ocr","sourcePath":"/p/s.png"},)"
            R"("source":"composer"})" },

        { "all nine parsed keys built",
            R"({"parsed":{"parser":"p","fileHash":"h","cacheKey":"c","name":"n","mimeType":"m","contentPath":"cp",)"
            R"("chunksPath":"ch","manifestPath":"mp","summary":"s","extra":"x"}})",
            0,
            R"({"kind":"parsed","name":"attachment-1","parsedRef":{"cacheKey":"c","chunksPath":"ch","contentPath":"cp",)"
            R"("fileHash":"h","manifestPath":"mp","mimeType":"m","name":"n","parser":"p","summary":"s"},)"
            R"("source":"composer"})" },
        { "parsed object with nothing usable falls through",
            R"({"kind":"text","parsed":{"parser":" ","other":"x"},"content":" c "})", 0,
            R"({"inlineText":{"text":"c"},"kind":"text","name":"attachment-1","source":"composer"})" },
        { "page parsed reference wins, source path from the local file",
            R"({"parsedRef":{"id":"p"},"parsed":{"parser":"x"},"localFile":{"path":" /lf "},"path":"/top"})", 0,
            R"({"kind":"parsed","name":"attachment-1","parsedRef":{"id":"p","sourcePath":"/lf"},"source":"composer"})" },
        { "page parsed reference, source path from the top-level path",
            R"({"parsedRef":{"id":"p","sourcePath":"old"},"localFile":{"path":"  "},"path":" /top "})", 0,
            R"({"kind":"file","name":"attachment-1","parsedRef":{"id":"p","sourcePath":"/top"},"source":"composer"})" },

        { "template file is sent as a local file even with content",
            R"({"source":" template ","path":" /t/TEMPLATE.md ","content":"body","name":"TEMPLATE.md"})", 0,
            R"({"kind":"file","localFile":{"path":"/t/TEMPLATE.md"},"name":"TEMPLATE.md","source":"template"})" },
        { "template file's own local file object",
            R"({"source":"template","localFile":{"path":"x","extra":1},"path":"/y"})", 0,
            R"({"kind":"file","localFile":{"extra":1,"path":"x"},"name":"attachment-1","source":"template"})" },

        { "extension in capitals is text-like",
            R"({"name":"Notes.MD","content":"  # hi  ","path":" /n/Notes.MD "})", 0,
            R"({"inlineText":{"sourcePath":"/n/Notes.MD","text":"# hi"},"kind":"file","name":"Notes.MD",)"
            R"("source":"composer"})" },
        { "extension taken from the path without a name", R"({"path":"/src/main.CPP","content":"int x;"})", 0,
            R"({"inlineText":{"sourcePath":"/src/main.CPP","text":"int x;"},"kind":"file","name":"attachment-1",)"
            R"("source":"composer"})" },
        { "a PDF with a path is a local file", R"({"name":"a.pdf","kind":"file","content":"x","path":"/a.pdf"})", 0,
            R"({"kind":"file","localFile":{"path":"/a.pdf"},"name":"a.pdf","source":"composer"})" },
        { "a PDF without a path falls back to its content, no source path",
            R"({"name":"a.pdf","kind":"file","content":"x"})", 0,
            R"({"inlineText":{"text":"x"},"kind":"file","name":"a.pdf","source":"composer"})" },
        { "a name without a dot has no extension", R"({"name":"Makefile","content":"all:","path":"/m/Makefile"})", 0,
            R"({"kind":"file","localFile":{"path":"/m/Makefile"},"name":"Makefile","source":"composer"})" },
        { "a name ending in a dot has no extension", R"({"name":"notes.","content":"x","path":"/n"})", 0,
            R"({"kind":"file","localFile":{"path":"/n"},"name":"notes.","source":"composer"})" },
        { "text MIME type in capitals with blanks, source path from the local file",
            R"({"mimeType":" TEXT/Plain ","content":"c","localFile":{"path":"/l"}})", 0,
            R"({"inlineText":{"sourcePath":"/l","text":"c"},"kind":"text","mimeType":"TEXT/Plain",)"
            R"("name":"attachment-1","source":"composer"})" },
        { "listed application type is text-like", R"({"mimeType":"application/x-yaml","content":"a: 1","path":"/c"})",
            0,
            R"({"inlineText":{"sourcePath":"/c","text":"a: 1"},"kind":"file","mimeType":"application/x-yaml",)"
            R"("name":"attachment-1","source":"composer"})" },
        { "only the page's own kind makes it text-like", R"({"content":"x","localFile":{"path":"/l"}})", 0,
            R"({"kind":"text","localFile":{"path":"/l"},"name":"attachment-1","source":"composer"})" },
        { "other application type is not", R"({"mimeType":"application/pdf","content":"c","path":"/c"})", 0,
            R"({"kind":"file","localFile":{"path":"/c"},"mimeType":"application/pdf","name":"attachment-1",)"
            R"("source":"composer"})" },
        { "page inline text object copied with the source path",
            R"({"kind":"text","inlineText":{"text":"t","lang":"en","sourcePath":"old"},"path":"/p"})", 0,
            R"({"inlineText":{"lang":"en","sourcePath":"/p","text":"t"},"kind":"text","name":"attachment-1",)"
            R"("source":"composer"})" },

        { "content reference before inline text in the fallback", R"({"contentRef":{"id":"c"},"inlineText":{"text":"t"}})",
            0, R"({"contentRef":{"id":"c"},"kind":"file","name":"attachment-1","source":"composer"})" },
        { "local file object first in the fallback",
            R"({"localFile":{"path":"/l"},"contentRef":{"id":"c"},"path":"/p"})", 0,
            R"({"kind":"file","localFile":{"path":"/l"},"name":"attachment-1","source":"composer"})" },
        { "inline text object last but one in the fallback", R"({"inlineText":{"text":" "},"content":"c","kind":"file"})",
            0, R"({"inlineText":{"text":" "},"kind":"file","name":"attachment-1","source":"composer"})" },
    };
    // The checks inside the loop are non-fatal, so one failing row does not hide the rows after
    // it. They run in a single test, which makes the row's description in the message the only way
    // to tell which row failed.
    for (auto const& c : cases) {
        // The result is an optional, and an empty one is the expected answer for inputs that are
        // not objects. It has to be told apart from an attachment with few fields: "{}" still
        // yields a kind, a name and a source.
        auto const result = normalize_gateway_attachment(J(c.input), c.index);
        // The order of the three branches matters. An empty result is reported before the last
        // branch, which dereferences it, since reading through an empty optional is undefined.
        // Comparing the dumped text is stricter than comparing JSON values, where 10 and 10.0 are
        // equal, so a size that turned into a floating-point number would be caught here.
        if (!c.expected)
            EXPECT_FALSE(result) << c.what;
        else if (!result)
            ADD_FAILURE() << c.what << ": yielded nothing";
        else
            EXPECT_EQ(result->dump(), c.expected) << c.what;
    }
}

// Positions are those of the list as given, before anything is dropped. Of the five elements,
// those at 1 and 3 are not objects and vanish, leaving the ones at 0, 2 and 4. Numbering after the
// filter would name the last two "attachment-2" and "attachment-3", and a name would then no
// longer point at its place in the page's list.
TEST(AttachmentNormalisation, list_positions_count_dropped_elements)
{
    // The JSON null is a real element here and takes up position 3, just as the string takes up
    // position 1, although neither reaches the result.
    auto const normalized = gateway_client::normalize_gateway_attachments(
        { J(R"({"name":"a"})"), J(R"("not an attachment")"), J("{}"), J("null"), J(R"({"content":"x"})") });
    // Fatal on purpose: the lines below index three elements, and reading past the end of a
    // shorter vector is undefined.
    ASSERT_EQ(normalized.size(), 3u);
    // A given name wins over the position. The list is const, so this lookup cannot add a missing
    // key; "name" must already be there, which holds because nameless elements get a default.
    EXPECT_EQ(normalized[0]["name"], "a");
    // The empty object stood at index 2, and 2 + 1 gives 3, although it is now the second element.
    EXPECT_EQ(normalized[1]["name"], "attachment-3");
    EXPECT_EQ(normalized[2]["name"], "attachment-5");
}

} // namespace
