/*
 * Gets a list's text from its url or its file and stores the last copy on disk. Both ways of
 * fetching take the validator of the copy before and answer either "unchanged", with no body, or a
 * new body with its own validator. The HTTP side gathers its answer in one transfer that libcurl's
 * callbacks fill while curl_easy_perform runs. keep() puts fetch time and validator on a comment
 * line ahead of the body, and kept() takes that line off again, so the next fetch can be
 * conditional even after a restart.
 */
#include "blocklists/source.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "durable_file.hpp"

namespace quorvan::blocklists {

namespace {

// libcurl's global setup has to be done before a handle is made; call_once makes a second thread
// wait until the first has finished it.
void curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks share with fetch_url(), reached through their user pointer; it must outlive
// the handle's transfer.
struct transfer {
  std::string body;
  std::size_t bound = 0;
  bool too_big = false;
  validator v;
};

// Sees the bytes after decompression, so the bound holds for the unpacked list. A return other
// than n makes libcurl stop with a write error; too_big is what tells this cause from others.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->bound) {
    t->too_big = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// Called once per header line. Names are lower-cased because HTTP header names ignore case, and
// the full size is returned because anything else would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "etag") t->v.etag = trimmed(line.substr(colon + 1));
    if (name == "last-modified") t->v.last_modified = trimmed(line.substr(colon + 1));
  } else if (line.rfind("HTTP/", 0) == 0) {
    t->v = {};  // a new response (after a redirect): its headers alone count
  }
  return size * count;
}

result<fetched> fetch_url(const options& o, const validator& last) {
  curl_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return status::failed("libcurl: cannot make a handle");
  transfer t;
  t.bound = max_body_bytes(o);
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go at once.
  if (!last.etag.empty()) headers = curl_slist_append(headers, ("If-None-Match: " + last.etag).c_str());
  if (!last.last_modified.empty()) {
    headers = curl_slist_append(headers, ("If-Modified-Since: " + last.last_modified).c_str());
  }
  const char* protocols = o.allow_http ? "http,https" : "https";
  curl_easy_setopt(curl, CURLOPT_URL, o.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, fetch_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  // Timeouts must not use signals, which would disturb the other threads of the process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip when the server offers it
  // Refuses early when the server declares its length; on_body() holds the bound when it does not.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.bound));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "thornwalld");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  // Zeroed so that error[0] shows whether libcurl wrote a message; it has to live as long as the
  // handle may use it.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // Freed after the handle, which holds a pointer to this list and no copy.
  curl_slist_free_all(headers);
  // Tested before rc: a transfer ended by on_body() also leaves an error in rc, whose text would
  // hide the real cause.
  if (t.too_big || rc == CURLE_FILESIZE_EXCEEDED) {
    return status::failed("the list is longer than " + std::to_string(t.bound) + " bytes");
  }
  if (rc != CURLE_OK) {
    return status::failed(std::string("cannot fetch ") + o.url + ": " + (error[0] ? error : curl_easy_strerror(rc)));
  }
  // The old validator is handed back, since a 304 need not repeat both headers.
  if (code == 304) return fetched{true, {}, last};
  // libcurl reports success for an error page as well, so the status must be tested apart from rc.
  if (code != 200) return status::failed("cannot fetch " + o.url + ": HTTP status " + std::to_string(code));
  return fetched{false, std::move(t.body), std::move(t.v)};
}

// Uses modification time and size as the validator, so an unchanged file is recognised without
// reading it.
result<fetched> fetch_file(const options& o, const validator& last) {
  const int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status::from_errno("cannot open " + o.file);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // Saved first, because close() may change errno.
    const int error = errno;
    close(fd);
    return status::from_errno("cannot read " + o.file, error);
  }
  validator v;
  // Seconds 100 and 5 nanoseconds with 42 bytes give "mtime 100.5, size 42"; the text is compared
  // for equality, so the missing zeros do not matter.
  v.last_modified = "mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                    ", size " + std::to_string(st.st_size);
  if (v == last) {
    close(fd);
    return fetched{true, {}, v};
  }
  if (static_cast<std::size_t>(st.st_size) > max_body_bytes(o)) {
    close(fd);
    return status::failed("the list is longer than " + std::to_string(max_body_bytes(o)) + " bytes");
  }
  // The size from fstat() fixes how much is read: bytes appended meanwhile are left out.
  std::string body(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before that size means the file shrank; read() sets no errno for it, hence
    // EIO.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      return status::from_errno("cannot read " + o.file, error);
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  return fetched{false, std::move(body), std::move(v)};
}

// The kept copy's first line: "# thornwall blocklist\tFETCHED\tETAG\tLAST-MODIFIED"; a comment,
// so the copy is itself a list any reader takes.
constexpr std::string_view head = "# thornwall blocklist\t";

}  // namespace

std::string validator::text() const {
  std::string out;
  if (!etag.empty()) out = "ETag " + etag;
  // A file's text already starts with "mtime", so only an HTTP date gets the label.
  if (!last_modified.empty()) {
    out += (out.empty() ? "" : ", ") + std::string(last_modified.rfind("mtime", 0) == 0 ? "" : "Last-Modified ") +
           last_modified;
  }
  return out;
}

result<fetched> fetch(const options& o, const validator& last) {
  return o.file.empty() ? fetch_url(o, last) : fetch_file(o, last);
}

// The name goes into the path as it is; parse() admits no '/' or '.' in it.
std::string kept_path(const std::string& state_dir, const std::string& name) {
  return state_dir + "/blocklist." + name + ".list";
}

status keep(const std::string& state_dir, const std::string& name, const kept_copy& copy) {
  std::string content;
  content.reserve(copy.body.size() + 256);
  // A tab or line end inside a validator would shift the first line's fields or end it early.
  auto clean = [](std::string text) {
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
  };
  content += head;
  content += std::to_string(copy.fetched) + "\t" + clean(copy.v.etag) + "\t" + clean(copy.v.last_modified) + "\n";
  content += copy.body;
  const std::string path = kept_path(state_dir, name);
  if (!replace_file(path, content)) return status::from_errno("cannot write " + path);
  return {};
}

result<std::optional<kept_copy>> kept(const std::string& state_dir, const std::string& name) {
  const std::string path = kept_path(state_dir, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file is an answer, not a failure; any other cause is reported.
    if (errno == ENOENT) return std::optional<kept_copy>{};
    return status::from_errno("cannot open " + path);
  }
  std::ostringstream all;
  all << in.rdbuf();
  std::string text = std::move(all).str();
  kept_copy copy;
  // A copy without this head is taken whole as the body, with time 0 and an empty validator, so
  // the next fetch is unconditional.
  if (text.rfind(head, 0) == 0) {
    const std::size_t end = text.find('\n');
    std::string first = text.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
    // The two tabs part the fields: "100\tx\ty" has a = 3 and b = 5, giving time 100, ETag x and
    // Last-Modified y. With fewer tabs the defaults stay, but the line is still removed.
    std::size_t a = first.find('\t'), b = a == std::string::npos ? a : first.find('\t', a + 1);
    if (b != std::string::npos) {
      copy.fetched = static_cast<std::time_t>(std::strtoll(first.substr(0, a).c_str(), nullptr, 10));
      copy.v.etag = first.substr(a + 1, b - a - 1);
      copy.v.last_modified = first.substr(b + 1);
    }
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
  }
  copy.body = std::move(text);
  return std::optional<kept_copy>{std::move(copy)};
}

}  // namespace quorvan::blocklists
