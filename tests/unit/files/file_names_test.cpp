// The pure naming rules of the file commands: MIME types by extension, and the save dialog's
// suggestion from an answer's Content-Disposition header.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "files/file_download.hpp"
#include "files/file_selection.hpp"

namespace lindevar::files {
namespace {

TEST(MimeTypeForExtension, LooksUpTheLastExtensionInAsciiLowerCase) {
  struct Case {
    std::string path, type;
  };
  const Case cases[] = {
      {"/home/u/notes.md", "text/plain"},
      {"/home/u/notes.Md", "text/plain"},
      {"a.txt", "text/plain"},
      {"server.LOG", "text/plain"},
      {"data.json", "application/json"},
      {"photo.jpg", "image/jpeg"},
      {"photo.JPEG", "image/jpeg"},
      {"icon.png", "image/png"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"Report.PDF", "application/pdf"},
      {"bundle.zip", "application/zip"},
      {"archive.tar.gz", "application/octet-stream"},  // only "gz" counts
      {"backup.json.zip", "application/zip"},
      {"README", "application/octet-stream"},
      {".png", "application/octet-stream"},   // a leading dot starts no extension
      {"..png", "image/png"},                 // the last dot is not the first character
      {"scan.", "application/octet-stream"},  // empty extension
      {"dir/..", "application/octet-stream"},
      {"dir.png/", "application/octet-stream"},           // no final name component
      {"photo.PNG\xC3\x84", "application/octet-stream"},  // "pngÄ": only ASCII letters fold
      {"photo.\xff", "application/octet-stream"},         // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for_extension(c.path), c.type);
  }
}

TEST(ContentDispositionFileName, ReadsOnlyTheFirstExactUtf8Parameter) {
  struct Case {
    std::string value;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"attachment; filename*=UTF-8''report.pdf", "report.pdf"},
      {"attachment;filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf", "отчёт.pdf"},
      {"  filename*=UTF-8''a%2Fb.txt  ; x=1", "a/b.txt"},
      {"attachment; filename*=UTF-8''a+b%20c", "a+b c"},  // '+' stays '+'
      {"attachment; filename*=UTF-8''%e2%82%ac", "€"},    // lower-case hex
      {"attachment; filename*=UTF-8''", ""},
      {"attachment; filename=\"plain.txt\"", std::nullopt},  // the plain parameter is never read
      {"attachment; filename*=utf-8''lower.txt", std::nullopt},
      {"attachment; Filename*=UTF-8''case.txt", std::nullopt},
      {"attachment; filename*=UTF-8'en'tagged.txt", std::nullopt},
      {"attachment; filename*=UTF-8''bad%2", std::nullopt},
      {"attachment; filename*=UTF-8''bad%zz.txt", std::nullopt},
      // A bad first parameter hides a good later one.
      {"attachment; filename*=UTF-8''bad%G1; filename*=UTF-8''good.txt", std::nullopt},
      {"attachment; filename*=UTF-8''%FF%FE", std::nullopt},  // not UTF-8
      {"attachment; filename*=UTF-8''first.txt; filename*=UTF-8''second.txt", "first.txt"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_disposition_file_name(c.value), c.name);
  }
}

TEST(SanitizeFileName, KeepsTheLastComponentCleanedAndNeverEmptyOrReserved) {
  struct Case {
    std::string name, sanitized;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"отчёт.pdf", "отчёт.pdf"},
      {"a/b.txt", "b.txt"},
      {"dir\\CON.txt", "_CON.txt"},
      {"lpt5", "_lpt5"},
      {"Aux.tar.gz", "_Aux.tar.gz"},
      {"nul", "_nul"},
      {"COM9.log", "_COM9.log"},
      {"COM0.txt", "COM0.txt"},
      {"LPT10.txt", "LPT10.txt"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"tab\there\x01\x7f", "tab_here__"},
      {"c1\xC2\x85x", "c1_x"},  // U+0085 is a control character: one underscore
      {"name. . ", "name"},
      {"  .hidden", "  .hidden"},  // leading blanks and dots stay
      {". . .", "download"},
      {"", "download"},
      {"dir/", "download"},
      {"CON . ", "_CON"},
      // Bidirectional controls, each one underscore: nothing may reorder how the name is shown.
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"a\u061Cb\u200Ec\u200Fd", "a_b_c_d"},
      {"\u202A\u202B\u202C\u202D.txt", "____.txt"},
      {"\u2066\u2067\u2068\u2069x", "____x"},
      {"\u2065\u206A\u200D\u2029x", "\u2065\u206A\u200D\u2029x"},  // neighbours of the ranges stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_file_name(c.name), c.sanitized);
  }
}

TEST(SuggestedDownloadName, FallsBackToDownloadForAnythingButAPlainGoodHeader) {
  struct Case {
    std::optional<std::string> header;
    std::string suggestion;
  };
  const Case cases[] = {
      {std::nullopt, "download"},
      {"attachment; filename=\"a.txt\"", "download"},
      {"attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf", "отчёт.pdf"},
      {"attachment;\tfilename*=UTF-8''tab.txt", "tab.txt"},
      {"attachment; filename*=UTF-8''ok.txt; x=\xC3\xA9", "download"},  // a byte past 0x7E
      {"attachment; filename*=UTF-8''ok.txt\x01", "download"},
      {"attachment; filename*=UTF-8''a%3A%2A%3F.txt", "a___.txt"},
      {"attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"attachment; filename*=UTF-8''%2E%2E", "download"},
      {"attachment; filename*=UTF-8''invoice%E2%80%AEfdp.exe", "invoice_fdp.exe"},
      {"attachment; filename*=UTF-8''%E2%81%A7report%E2%81%A9.pdf", "_report_.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(suggested_download_name(c.header), c.suggestion);
  }
}

}  // namespace
}  // namespace lindevar::files
