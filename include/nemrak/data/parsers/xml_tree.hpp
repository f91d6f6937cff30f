#pragma once
// XML files read the way Python's ElementTree reads them, over pugixml: the
// whole file is parsed and checked as a well-formed document (a well-formed
// declaration naming an encoding that fits the bytes, at most one doctype, one
// root, no text outside it, well-formed comments, no duplicate attributes, only
// the predefined entities and character references); element text is the
// character data before the first child element; a missing attribute is null,
// distinct from an empty one. No external or custom entity is ever expanded.
#include <array>
#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

namespace nemrak::utils {
class OpenDir;
}

namespace nemrak::data::parsers {

class XmlChildren;

class XmlElement {
 public:
  XmlElement() = default;
  explicit XmlElement(pugi::xml_node node) : node_(node) {}

  explicit operator bool() const { return static_cast<bool>(node_); }
  std::string_view tag() const { return node_.name(); }
  // tag() == name, without measuring the tag first.
  bool is(std::string_view name) const { return same_name(name, node_.name()); }

  // The attribute's value, null when the element has no such attribute.
  std::optional<std::string_view> get(std::string_view name) const;
  // Several attributes in one walk over the element's attributes: values[i]
  // is the value of names[i], null when the element has no such attribute.
  template <std::size_t N>
  void get(const std::array<std::string_view, N>& names,
           std::array<std::optional<std::string_view>, N>& values) const {
    values.fill(std::nullopt);
    for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
      const char* name = a.name();
      for (std::size_t i = 0; i < N; ++i) {
        if (!values[i] && same_name(names[i], name)) {
          values[i] = std::string_view(a.value());
          break;
        }
      }
    }
  }
  // Character data before the first child element, joined across comments and
  // CDATA; null when there is none. Whitespace is kept.
  std::optional<std::string> text() const;
  // text() viewed where it lies: in the tree when it is one run of character
  // data, else joined into `joined`. Valid while both live unchanged.
  std::optional<std::string_view> text_view(std::string& joined) const;
  // The first element matching a relative path of tag names ("size/width").
  XmlElement find(std::string_view path) const;
  // find(tag) for one step, and the next sibling element named `tag`: each one
  // walk inside pugixml (only elements have names among the nodes kept).
  XmlElement child(const char* tag) const { return XmlElement(node_.child(tag)); }
  XmlElement next_sibling(const char* tag) const { return XmlElement(node_.next_sibling(tag)); }
  // ElementTree's findtext: null when no element matches, "" for a match without text.
  std::optional<std::string> findtext(std::string_view path) const;

  // Forward range over the direct child elements (text and comments skipped).
  XmlChildren children() const;

 private:
  friend class XmlChildIterator;
  // name == stored, compared as `stored` is walked.
  static bool same_name(std::string_view name, const char* stored) {
    for (char c : name) {
      if (c == '\0' || *stored != c) return false;
      ++stored;
    }
    return *stored == '\0';
  }
  // The next element sibling of `node`, and the first element child (null when none).
  static pugi::xml_node next_element(pugi::xml_node node);
  static pugi::xml_node first_element(pugi::xml_node node);

  pugi::xml_node node_;
};

class XmlChildIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = XmlElement;
  using difference_type = std::ptrdiff_t;
  using pointer = const XmlElement*;
  using reference = const XmlElement&;

  XmlChildIterator() = default;
  explicit XmlChildIterator(pugi::xml_node node) : el_(node) {}
  reference operator*() const { return el_; }
  pointer operator->() const { return &el_; }
  XmlChildIterator& operator++() {
    el_ = XmlElement(XmlElement::next_element(el_.node_));
    return *this;
  }
  XmlChildIterator operator++(int) {
    XmlChildIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const XmlChildIterator& o) const { return el_.node_ == o.el_.node_; }

 private:
  XmlElement el_;
};

class XmlChildren {
 public:
  explicit XmlChildren(pugi::xml_node first) : first_(first) {}
  XmlChildIterator begin() const { return XmlChildIterator(first_); }
  XmlChildIterator end() const { return XmlChildIterator(); }

 private:
  pugi::xml_node first_;
};

inline XmlChildren XmlElement::children() const { return XmlChildren(first_element(node_)); }

class XmlDocument {
 public:
  // Parses the file at `path`. OSError when it cannot be read; ValueError
  // "{path}: {reason}: line {l}, column {c}" when it is not well-formed XML.
  static XmlDocument load_file(const std::string& path);
  // Parses text held in memory; `name` stands for the path in messages.
  static XmlDocument parse(std::string_view text, std::string_view name);
  // As load_file, for readers that never look at element text: text made only of whitespace
  // (indentation) may be left out of the tree, which spares a node per line of a large file.
  // What is accepted, and every message, are those of load_file. When `root_tag` is given it
  // receives the first element's name before any fault is reported, so that a caller knows
  // the root a malformed file names (empty when the file holds no element).
  static XmlDocument load_file_markup(const std::string& path, std::string* root_tag = nullptr);

  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  XmlElement root() const { return root_; }

 private:
  struct Storage;  // the text buffer and the tree that points into it
  explicit XmlDocument(std::unique_ptr<Storage> storage);
  // Parses the storage's buffer in place and checks the result (see load_file_markup).
  static XmlDocument from_storage(std::unique_ptr<Storage> storage, std::string_view name,
                                  std::string* root_tag);

  std::unique_ptr<Storage> storage_;
  XmlElement root_;
};

// Parses one file after another into the same buffer and tree, so that reading
// many small files allocates no fresh memory per file. Checks and messages are
// those of XmlDocument::load_file.
class XmlFileReader {
 public:
  XmlFileReader();
  XmlFileReader(const XmlFileReader&) = delete;
  XmlFileReader& operator=(const XmlFileReader&) = delete;
  ~XmlFileReader();

  // The root of the file at `path`, valid until the next load or the reader's end.
  XmlElement load_file(const std::string& path);
  // The entry `name` of `dir`, whose path joined with `name` is `path`.
  XmlElement load_file_at(const utils::OpenDir& dir, const std::string& name,
                          const std::string& path);

 private:
  XmlElement parse(const std::string& path);  // of the bytes in buffer_

  std::string buffer_;  // parsed in place: the tree points into it
  pugi::xml_document doc_;
};

}  // namespace nemrak::data::parsers
