// Machine-wide state of the simulated host, as typed documents.
//
// Every Windows subsystem the machine models keeps its state in one document
// (a struct with a text codec), stored as <root>/machine/state/<name>. All
// processes of the machine read and change the documents under one
// machine-wide lock, so they all see one machine:
//
//   struct Routes {
//     static constexpr char kName[] = "routes";   // file name: letters, digits, '-', '_'
//     static constexpr int kVersion = 1;
//     std::vector<Route> rows;
//     // Text after the header line "<name> v<version>"; lines of text, so
//     // that norvane-sim can show it as it is.
//     std::string EncodeBody() const;
//     // Fills *this from a body of this version; false (with a reason) when
//     // the body is malformed.
//     bool DecodeBody(std::string_view body, std::string* error);
//     // Optional: drops what owners that have died left behind, as Windows
//     // does when a process ends; true when something went.
//     bool SweepDeadOwners();
//     bool operator==(const Routes&) const = default;
//   };
//
// A document that is not stored yet reads as its default value, and a
// document that holds its default value is not stored. A stored document
// whose header names another version, or whose body does not decode, reads
// as its default value as well and the failure is reported on standard error
// once per process: a machine written by an older sim is remade by the next
// change, not half understood.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace platform::sim {

// Who owns an object that Windows ties to a process: a process id with the
// process's start time, so that a reused id is a different owner.
struct Owner {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;
  bool operator==(const Owner&) const = default;
};

// The calling process.
Owner CurrentOwner();
// Whether the owner's process still runs (a zombie does not).
bool IsAlive(const Owner& owner);
// "pid/starttime", and back.
std::string FormatOwner(const Owner& owner);
std::optional<Owner> ParseOwner(std::string_view text);

class Transaction;

namespace detail {

constexpr bool IsDocumentName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Type-erased access to one document in a transaction.
struct DocumentSlot {
  virtual ~DocumentSlot() = default;
  // The stored text the document was read from ("" when not stored).
  std::string storedText;
  virtual std::string Encode() const = 0;
  virtual const char* Name() const = 0;
  // Gives the document to the same document's slot of the enclosing
  // transaction.
  virtual void HandBack(DocumentSlot& outer) = 0;
};

template <class Document>
struct TypedSlot final : DocumentSlot {
  static_assert(IsDocumentName(Document::kName), "a document name is a plain file name");
  Document document{};
  std::string Encode() const override;
  const char* Name() const override { return Document::kName; }
  void HandBack(DocumentSlot& outer) override {
    static_cast<TypedSlot&>(outer).document = std::move(document);
  }
};

// The header line and the body of a document; "" for a document that holds
// its default value, which is not stored.
std::string EncodeDocument(const char* name, int version, const std::string& body,
                           const std::string& defaultBody);
// The body, when text holds a document of this name and version; reports
// (once per process and document) why it does not.
std::optional<std::string_view> DocumentBody(const char* name, int version, std::string_view text);
void ReportUndecodable(const char* name, const std::string& reason);

// The stored text of a document ("" when it is not stored). Takes the
// machine lock for the read unless the calling thread holds it already.
std::string ReadStoredText(const char* name);

// Whether the document is stored, by one look at its file and without the
// machine lock: for checks that must cost next to nothing when it is not.
bool IsStored(const char* name);

// The innermost transaction running on the calling thread, or null.
Transaction* OpenTransaction();

// Runs body as an outermost transaction even inside another one: what it
// changes is written when it succeeds, whatever the enclosing transaction
// does later. For bookkeeping that must outlive a failing call.
std::uint32_t TransactOnItsOwn(const std::function<std::uint32_t(Transaction&)>& body);

// The last text decoded per document type, so that reading a document that
// has not changed since costs no decoding.
template <class Document>
struct DecodedCache {
  std::mutex mutex;
  std::string text;
  Document document{};
};

template <class Document>
Document DecodeFresh(const std::string& text) {
  Document document{};
  const std::optional<std::string_view> body =
      DocumentBody(Document::kName, Document::kVersion, text);
  if (!body) return document;
  std::string error;
  if (!document.DecodeBody(*body, &error)) {
    ReportUndecodable(Document::kName, error);
    return Document{};
  }
  return document;
}

template <class Document>
Document DecodeStored(const std::string& text) {
  if (text.empty()) return Document{};
  // Never destroyed: exit-time destructors (a holder closing its adapter,
  // an engine stopping its session) still read and change the machine.
  static DecodedCache<Document>& cache = *new DecodedCache<Document>;
  {
    const std::lock_guard<std::mutex> lock(cache.mutex);
    if (text == cache.text) return cache.document;
  }
  Document document = DecodeFresh<Document>(text);
  const std::lock_guard<std::mutex> lock(cache.mutex);
  cache.text = text;
  cache.document = document;
  return document;
}

template <class Document>
bool Sweep(Document& document) {
  if constexpr (requires { document.SweepDeadOwners(); }) {
    return document.SweepDeadOwners();
  } else {
    return false;
  }
}

template <class Document>
std::string TypedSlot<Document>::Encode() const {
  static const std::string& defaultBody = *new std::string(Document{}.EncodeBody());
  return EncodeDocument(Document::kName, Document::kVersion, document.EncodeBody(), defaultBody);
}

}  // namespace detail

// A change of the machine that may touch several documents. Documents are
// read (and swept of dead owners' objects) on first use; inside another
// transaction they are copies of the enclosing transaction's documents.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  template <class Document>
  Document& Get() {
    const std::type_index key(typeid(Document));
    auto found = slots_.find(key);
    if (found == slots_.end()) {
      found = slots_.emplace(key, Load<Document>()).first;
      order_.push_back(found->second.get());
    }
    return static_cast<detail::TypedSlot<Document>&>(*found->second).document;
  }

 private:
  friend std::uint32_t detail::TransactOnItsOwn(
      const std::function<std::uint32_t(Transaction&)>& body);
  friend std::uint32_t Transact(const std::function<std::uint32_t(Transaction&)>& body);
  explicit Transaction(Transaction* outer) : outer_(outer) {}
  // Runs body under the machine lock, then commits or hands back.
  std::uint32_t Run(const std::function<std::uint32_t(Transaction&)>& body);

  template <class Document>
  std::unique_ptr<detail::DocumentSlot> Load() {
    auto slot = std::make_unique<detail::TypedSlot<Document>>();
    if (outer_ != nullptr) {
      slot->document = outer_->Get<Document>();
      return slot;
    }
    slot->storedText = detail::ReadStoredText(Document::kName);
    slot->document = detail::DecodeStored<Document>(slot->storedText);
    detail::Sweep(slot->document);
    return slot;
  }

  // Writes every document whose text differs from what was stored, all or
  // none of them.
  bool Commit();
  // Gives every document to the enclosing transaction.
  void HandBack();

  Transaction* outer_ = nullptr;
  std::unordered_map<std::type_index, std::unique_ptr<detail::DocumentSlot>> slots_;
  // First use order, the order in which documents are written.
  std::vector<detail::DocumentSlot*> order_;
};

// Windows results a transaction body returns (0 is ERROR_SUCCESS).
inline constexpr std::uint32_t kTransactionSucceeded = 0;

// Runs body with the machine locked. When it returns 0 the documents it
// changed are written (only those whose text changed); any other value is a
// Windows error code and nothing is written, so a failed call changes
// nothing, as on Windows. Returns body's result, or ERROR_PATH_NOT_FOUND (3)
// when the machine does not exist, or ERROR_WRITE_FAULT (29) when a changed
// document cannot be stored (then none is).
//
// A transaction started inside another one on the same thread works on
// copies of the outer one's documents; when it succeeds its changes become
// the outer one's, to be written when the outermost transaction succeeds.
std::uint32_t Transact(const std::function<std::uint32_t(Transaction&)>& body);

// The document as it is now, without dead owners' objects (the sweep is not
// written back by a read). Inside a transaction it is that transaction's
// document, changes included. A machine that does not exist reads as
// defaults. A read writes nothing and decodes a document only when its
// stored text changed.
template <class Document>
Document Read() {
  if (Transaction* open = detail::OpenTransaction()) return open->Get<Document>();
  Document document = detail::DecodeStored<Document>(detail::ReadStoredText(Document::kName));
  detail::Sweep(document);
  return document;
}

// The stored text of every document of the machine, by name, as norvane-sim
// shows it and as tests snapshot it; sorted by name.
std::vector<std::pair<std::string, std::string>> StoredDocuments();

}  // namespace platform::sim
