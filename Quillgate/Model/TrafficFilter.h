#pragma once

#include "QuillgateCore/model/Models.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qg {

// One stored transaction. Shared and immutable, so views may keep what they read across later
// events without copying headers and bodies; an update stores a new value.
using TransactionPtr = std::shared_ptr<const HTTPTransaction>;

// The traffic search field's text, read as a small query language:
//
//   domain:*.shop.test  method:POST  status-code:404  status-code:4xx  mime-type:image/*
//   larger-than:10k  scheme:https  is:mocked|tunnel|failed|in-flight|focused|imported
//   header:gzip  header:"x-trace: 42"  body:"out of stock"
//   -term (negated)  key:"value with spaces"  plain words
//
// "header:" is a part of a header line ("name: value") of the request or the response; "body:"
// a part of the first 4 KB of a decoded text body (request or response), the text a session
// search keeps (searchText in the session layer), so the memory-only store and a session on
// disk give the same answer. Both ignore the case of ASCII letters only, as the session search
// does. A deep filter (deeper()) reads the first 64 KB of bodies instead, and its plain words
// match header lines and bodies too.
//
// "host:" is another name of "domain:" and "status:" of "status-code:". Every term must hold.
// A plain word is a case-insensitive substring of the transaction's search text ("url method
// status"); a word whose part before ":" is no key ("localhost:8080", "https://a.test") is a
// plain word too. A text in which no term has a known key is not split at all: it is the one
// substring query it always was (trimmed of spaces and tabs, lower-cased), so "get items" still
// looks for "get items". A known key with a value it cannot use is reported in problems() and
// left out; parsing never fails.
//
// A value type; parse once per text, then matches() per transaction. Main thread (it uses Qt's
// case mapping), like the store that holds it; a copy of its own may be matched on another
// thread (a saved session's worker), since matching only reads the copy and Qt's case mapping
// is reentrant.
class TrafficFilter
{
  public:
    enum class Key {
        domain,
        method,
        statusCode,
        mimeType,
        largerThan,
        scheme,
        is,
        header,
        body,
    };

    // A term answered from the transactions' text (header lines and bodies), which a store on
    // disk answers with a session search rather than from its rows.
    struct TextTerm
    {
        enum class Field {
            header, // a header line
            body,   // the first 4 KB of bodies (64 KB when deep)
            word,   // a plain word of a deep filter: heads (URL, method, status, headers), bodies
        };
        Field field = Field::word;
        bool negated = false;
        std::string text; // ASCII letters lower-cased

        friend bool operator==(const TextTerm&, const TextTerm&) = default;
    };

    // A term with a known key whose value is unusable.
    struct Problem
    {
        qsizetype begin = 0;  // position of the term in the text
        qsizetype length = 0; // its length
        QString term;         // the term as typed
        QString reason;       // why it is ignored, one sentence

        friend bool operator==(const Problem&, const Problem&) = default;
    };

    // The completions of the term being typed at the end of a text: each candidate replaces
    // the text from `replaceFrom` to its end.
    struct Completion
    {
        qsizetype replaceFrom = 0;
        QStringList candidates;
    };

    // Matches everything.
    TrafficFilter() = default;
    static TrafficFilter parse(const QString& text);

    // No term at all: everything passes.
    bool isEmpty() const noexcept { return terms_.empty(); }
    // Some term has a known key, so the text was read as terms.
    bool usesKeys() const noexcept { return usesKeys_; }
    const std::vector<Problem>& problems() const noexcept { return problems_; }
    // One line per problem ("status-code:abc: …"), for the field's tooltip; empty without any.
    QString problemText() const;
    // The terms searched for as plain text, as typed: each word of a text with keys, or the
    // whole text of one without, trimmed of spaces and tabs.
    const QStringList& plainTerms() const noexcept { return plainTerms_; }

    // The same filter with body: terms over the first 64 KB of bodies and plain words that also
    // match header lines and bodies ("Search deeper").
    TrafficFilter deeper() const;
    bool isDeep() const noexcept { return deep_; }
    // Searching deeper would change the answer: the text has header:, body: or plain terms.
    bool canSearchDeeper() const;
    // The terms a store on disk answers with a session search: header: and body: terms, and
    // plain words when deep. A row passes them when every one holds (a negated one: does not).
    std::vector<TextTerm> textTerms() const;
    // Some other term reads a response header (mime-type:): a row known only by its summary
    // (a saved session's) needs its heads read to be tested.
    bool otherTermsReadHeads() const;
    // The field's tooltip while nothing passes: the problems, the terms read as plain text and
    // the keys there are.
    QString noMatchText() const;
    // "domain: (or host:), method:, …": every key, with its other names.
    static QString keyNames();

    // searchKey: the transaction's lower-cased "url method status" (status "0" without a
    // response), as the store keeps it. imported: the transaction came from a HAR file.
    // releasedResponseBytes: the size the response body had before the store released it.
    bool matches(const HTTPTransaction& transaction,
                 std::string_view searchKey,
                 bool imported,
                 std::optional<std::size_t> releasedResponseBytes = std::nullopt) const;
    // matches() split in two: the terms textTerms() gives, and every other term. A row of a
    // session on disk passes the first part by the session search, the second from its row.
    enum class Part {
        textTerms,
        otherTerms,
    };
    bool matches(Part part,
                 const HTTPTransaction& transaction,
                 std::string_view searchKey,
                 bool imported,
                 std::optional<std::size_t> releasedResponseBytes = std::nullopt) const;

    // Keys ("domain:" …) for a partly typed key, or the values seen in `transactions` for a
    // typed "key:" (hosts, methods, status codes, MIME types, schemes; the fixed words of
    // "is:"), most frequent first, at most `limit`.
    static Completion completions(const QString& text,
                                  const std::vector<TransactionPtr>& transactions,
                                  int limit = 20);
    // The same, each record standing for `count` transactions that have the same value for
    // every key completed (a store's summary rows, grouped so that a million of them make a
    // few hundred records and not a million).
    struct CountedTransaction
    {
        TransactionPtr transaction;
        std::int64_t count = 1;
    };
    static Completion completions(const QString& text,
                                  const std::vector<CountedTransaction>& transactions,
                                  int limit = 20);

    // The search text of a transaction, lower-cased: "url method status".
    static std::string searchKeyOf(const HTTPTransaction& transaction);

  private:
    struct Term;
    // The term is one textTerms() gives.
    bool isTextTerm(const Term& term) const noexcept;

    struct Term
    {
        enum class Type {
            word, // substring of the search key
            key,  // a known key with a usable value
        };
        Type type = Type::word;
        Key key = Key::domain;
        bool negated = false;
        std::string text;         // the word, or the value (lower-cased where it compares so)
        std::int64_t number = 0;  // status code, class digit or byte count
        bool statusClass = false; // status-code:4xx
    };

    // bodies: the transaction's body search text, built on first use by one matches() call.
    bool holds(const Term& term,
               const HTTPTransaction& transaction,
               std::string_view searchKey,
               bool imported,
               std::optional<std::size_t> releasedResponseBytes,
               std::optional<std::string>& bodies) const;

    std::vector<Term> terms_;
    std::vector<Problem> problems_;
    QStringList plainTerms_;
    bool usesKeys_ = false;
    bool deep_ = false;
};

} // namespace qg
