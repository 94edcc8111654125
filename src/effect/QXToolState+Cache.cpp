// SPDX-License-Identifier: Apache-2.0
// The cache of decoded tool documents. Decoding an archive of parameter 9002 means
// validating the whole document, encoding it and reading it back; the renderer
// reads the document for every frame and the editors for every refresh, nearly
// always the very archive the host already holds. The cache answers such a read
// without validating again: first by the identity of the archive object (constant
// time), then by strict equality with a remembered archive (one walk, no
// validation), for hosts that hand out a fresh copy of an unchanged value; the copy
// then becomes the key, so that a host that keeps it is answered by identity again.
//
// Reads come from host render threads and the main thread at once: one lock guards
// the list; the costly parts (decoding a new archive, comparing content) run
// outside it. The list is bounded: at most kDocumentCacheEntries archives and, past
// the most recent one, at most kDocumentCacheBytes of them by an estimate of their
// size in memory.
#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include "effect/QXToolState+Private.h"

namespace qx::tools {

namespace {

// Same kinds, same numbers bit for bit, same texts, bytes and structure: what makes
// two archives decode to the same document. (Value's own equality deliberately
// equates 1, 1.0 and true, whose decoded documents differ in their number kinds.)
bool identical(const ns::Value& a, const ns::Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case ns::Kind::Nil: return true;
    case ns::Kind::Boolean: return a.boolValue() == b.boolValue();
    case ns::Kind::Integer: return a.isUnsigned() == b.isUnsigned() && a.unsignedValue() == b.unsignedValue();
    case ns::Kind::Real:
        return std::bit_cast<std::uint64_t>(a.doubleValue()) == std::bit_cast<std::uint64_t>(b.doubleValue());
    case ns::Kind::Date:
        return std::bit_cast<std::uint64_t>(a.dateValue()) == std::bit_cast<std::uint64_t>(b.dateValue());
    case ns::Kind::String: return sameObject(a, b) || a.string() == b.string();
    case ns::Kind::Data: return sameObject(a, b) || a.bytes() == b.bytes();
    case ns::Kind::Array: {
        if (sameObject(a, b)) return true;
        if (a.count() != b.count()) return false;
        for (std::size_t i = 0; i < a.count(); ++i)
            if (!identical(a[i], b[i])) return false;
        return true;
    }
    case ns::Kind::Dictionary: {
        if (sameObject(a, b)) return true;
        if (a.count() != b.count()) return false;
        auto i = a.dictionary().begin();
        for (auto j = b.dictionary().begin(); j != b.dictionary().end(); ++i, ++j)
            if (i->first != j->first || !identical(i->second, j->second)) return false;
        return true;
    }
    }
    return false;
}

// A rough size in memory: a node's bookkeeping plus its bytes, keys and elements.
std::size_t estimatedBytes(const ns::Value& v) {
    constexpr std::size_t kNode = 64;
    switch (v.kind()) {
    case ns::Kind::String: return kNode + v.string().size();
    case ns::Kind::Data: return kNode + v.bytes().size();
    case ns::Kind::Array: {
        std::size_t n = kNode;
        for (const ns::Value& e : v.array()) n += estimatedBytes(e);
        return n;
    }
    case ns::Kind::Dictionary: {
        std::size_t n = kNode;
        for (const auto& [key, e] : v.dictionary()) n += kNode + key.size() + estimatedBytes(e);
        return n;
    }
    default: return 0;  // numbers live inside their container's element
    }
}

class DocumentCache {
public:
    std::optional<DecodedArchive> find(const ns::Value& archive) {
        std::vector<Entry> snapshot;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (!sameObject(it->archive, archive)) continue;
                std::rotate(m_entries.begin(), it, it + 1);
                return m_entries.front().decoded;
            }
            snapshot = m_entries;
        }
        for (const Entry& e : snapshot) {
            if (!identical(e.archive, archive)) continue;
            promote(e.archive, archive);
            return e.decoded;
        }
        return std::nullopt;
    }

    void remember(const ns::Value& archive, DecodedArchive decoded) {
        if (!archive.isDictionary()) return;
        // A decoded document that is the archive's own dictionary shares its memory.
        std::size_t bytes = estimatedBytes(archive);
        if (decoded.document) {
            const ns::Value& stored = archive["document"];
            if (identical(decoded.document->document(), stored))
                decoded.document->setImmutableDocument(stored);
            else
                bytes += estimatedBytes(decoded.document->document());
        }
        std::lock_guard<std::mutex> guard(m_lock);
        std::erase_if(m_entries, [&](const Entry& e) {
            if (!sameObject(e.archive, archive)) return false;
            m_bytes -= e.bytes;
            return true;
        });
        m_entries.insert(m_entries.begin(), Entry{archive, std::move(decoded), bytes});
        m_bytes += bytes;
        while (m_entries.size() > kDocumentCacheEntries ||
               (m_entries.size() > 1 && m_bytes - m_entries.front().bytes > kDocumentCacheBytes)) {
            m_bytes -= m_entries.back().bytes;
            m_entries.pop_back();
        }
    }

    DocumentCacheUsage usage() {
        std::lock_guard<std::mutex> guard(m_lock);
        return {m_entries.size(), m_bytes};
    }

    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_entries.clear();
        m_bytes = 0;
    }

private:
    struct Entry {
        ns::Value archive;  // held, so that its identity cannot pass to another object
        DecodedArchive decoded;
        std::size_t bytes;
    };

    // Moves the entry to the front, keyed from now on by the newer of two identical
    // archives: a host that keeps handing out that object is then answered by
    // identity, and the older archive is let go.
    void promote(const ns::Value& found, const ns::Value& newer) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const Entry& e) { return sameObject(e.archive, found); });
        if (it == m_entries.end()) return;
        if (it->decoded.document && sameObject(it->decoded.document->document(), found["document"]))
            it->decoded.document->setImmutableDocument(newer["document"]);
        it->archive = newer;
        std::rotate(m_entries.begin(), it, it + 1);
    }

    std::mutex m_lock;
    std::vector<Entry> m_entries;  // most recently used first
    std::size_t m_bytes = 0;
};

DocumentCache& documentCache() {
    static DocumentCache* cache = new DocumentCache();  // outlives every render thread
    return *cache;
}

}  // namespace

std::optional<DecodedArchive> cachedArchive(const ns::Value& archive) {
    if (!archive.isDictionary()) return std::nullopt;
    return documentCache().find(archive);
}

void rememberArchive(const ns::Value& archive, DecodedArchive decoded) {
    documentCache().remember(archive, std::move(decoded));
}

DocumentCacheUsage documentCacheUsage() { return documentCache().usage(); }

void clearDocumentCache() { documentCache().clear(); }

}  // namespace qx::tools
