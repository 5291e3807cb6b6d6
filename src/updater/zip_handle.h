// Owning holders for libzip handles and the text of a libzip error code,
// shared by the pack staging and the launcher's self-update. Only for
// translation units of libraries that link libzip themselves.
#pragma once

#include <zip.h>

#include <string>

namespace launcher::updater {

// Discards (never writes back) an archive opened for reading.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Closes (when open) and frees a source.
struct ZipSourceCloser {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

// libzip's description of an error code.
inline std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace launcher::updater
