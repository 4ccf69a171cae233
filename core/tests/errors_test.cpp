/*
 * Checks how failures and secrets are handled at the edges: exceptions become Error values, and
 * secret bytes are zeroed before their memory is given back. The guards run a callable and turn
 * whatever it throws into a Result, while unwrap goes the other way and throws the error a Result
 * holds. For the wiping tests an allocator copies each block as it is released into a shared
 * Released record, which must outlive every buffer that uses it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/headers/guard.h"
#include "core/secure_bytes.h"
#include "core/stored_object.h"

namespace {

using orv::Error;
using orv::Result;

TEST(Guard, KeepsThrownErrorAndFallsBackForOthers) {
    const Result<int> held = Error{"disk-full", "Local storage operation failed"};
    // unwrap throws the held Error, and the guard must hand it on unchanged instead of using its
    // own fallback.
    auto unwrapped = orv::guardStorage([&] { return orv::unwrap(Result<int>(held)); });
    ASSERT_FALSE(unwrapped.ok());
    EXPECT_EQ(unwrapped.error(), (Error{"disk-full", "Local storage operation failed"}));

    struct Case {
        Result<int> result;
        Error expected;
    };
    // Each guard has its own fallback for exceptions that are not an Error, even for a thrown int,
    // and the text of the original exception does not get through.
    const std::vector<Case> cases = {
        {orv::guardStorage([]() -> int { throw std::runtime_error("x"); }),
         {"storage", "Local storage operation failed"}},
        {orv::guardIpcRequest([]() -> int { throw std::bad_variant_access(); }),
         {"internal", "Local request failed"}},
        {orv::guardService([]() -> int { throw 42; }), {"internal", "Collector operation failed"}},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error(), c.expected);
    }
    EXPECT_EQ(orv::guardStorage([] { return 7; }).value(), 7);
}

TEST(Unwrap, ValuelessResultThrowsBadVariantAccess) {
    struct Throwing {
        Throwing() = default;
        Throwing(const Throwing&) { throw std::runtime_error("copy"); }
        Throwing& operator=(const Throwing&) = default;
    };
    // Starts with the error so that emplace has to destroy it before building the new value. The
    // copy constructor then throws, which leaves the variant with neither.
    Result<Throwing> result = Error{"a", "b"};
    try {
        Throwing source;
        result.template emplace<0>(source);
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(result.valueless_by_exception());
    EXPECT_THROW(orv::unwrap(std::move(result)), std::bad_variant_access);
}

TEST(ParseStoredObject, RefusesAnythingButAnObject) {
    // Covers valid JSON of another kind, such as an array or a number, as well as empty and
    // cut-off text; all give the same error.
    for (const char* text : {"[]", "", "{", "3", "\"x\""}) {
        try {
            orv::parseStoredObject(QByteArray(text));
            ADD_FAILURE() << text;
        } catch (const Error& error) {
            EXPECT_EQ(error, (Error{"corrupt-data", "Invalid stored record"})) << text;
        }
    }
    EXPECT_TRUE(orv::parseStoredObject("{}").isEmpty());
}

// Records what each released block held at the moment it was released.
struct Released {
    std::vector<std::vector<char>> blocks;
};
template <typename T>
struct WatchingAllocator {
    using value_type = T;
    Released* released;
    explicit WatchingAllocator(Released* r) : released(r) {}
    // Containers may convert an allocator to another element type; the copy keeps pointing at the
    // same record.
    template <typename U>
    WatchingAllocator(const WatchingAllocator<U>& other) : released(other.released) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        // The bytes have to be copied before the block is freed, since reading them afterwards is
        // undefined. All n elements are taken, so spare capacity is checked too.
        released->blocks.emplace_back(p, p + n);
        std::allocator<T>().deallocate(p, n);
    }
};
using WatchedBytes = orv::BasicSecureBytes<WatchingAllocator<char>>;

TEST(SecureBytes, WipesBeforeReleasing) {
    Released released;
    WatchingAllocator<char> allocator(&released);
    {
        WatchedBytes secret(QByteArray("top-secret"), allocator);
        WatchedBytes other(QByteArray("second"), allocator);
        secret = std::move(other);
        // One released block means the move took over the buffer of "second" without copying it.
        // That block is the old "top-secret" one, 10 characters and now 10 zeros.
        ASSERT_EQ(released.blocks.size(), 1u);
        EXPECT_EQ(released.blocks[0], std::vector<char>(10, '\0'));
        EXPECT_TRUE(other.empty());
        EXPECT_EQ(secret.toByteArray(), "second");

        auto& self = secret;
        // Moving onto itself must not release or empty the buffer it is about to keep.
        secret = std::move(self);
        EXPECT_EQ(secret.toByteArray(), "second");

        // Growing from 6 to 11 bytes may need a new block, in which case the old one has to be
        // wiped as well.
        secret.append("-more", 5);
        EXPECT_EQ(secret.toByteArray(), "second-more");
    }
    // Both buffers are destroyed by now, so the record also holds the blocks released at the end
    // of the scope.
    for (const auto& block : released.blocks) {
        const std::string text(block.begin(), block.end());
        EXPECT_EQ(text.find("second"), std::string::npos);
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
    EXPECT_TRUE(WatchedBytes(QByteArray(), allocator).data() == nullptr);
}

TEST(SecureBytes, ResultWipesHeldValue) {
    Released released;
    {
        Result<WatchedBytes> result =
            WatchedBytes(QByteArray("key-bytes"), WatchingAllocator<char>(&released));
    }
    // A single block for the whole life of the value shows that moving it into the Result made no
    // second copy of the key.
    ASSERT_EQ(released.blocks.size(), 1u);
    EXPECT_EQ(released.blocks[0], std::vector<char>(9, '\0'));
}

TEST(WipeByteArray, ZeroesBytesAndLeavesEmptyAlone) {
    QByteArray bytes("plaintext");
    orv::wipeByteArray(bytes);
    // The length stays at 9; only the contents turn to zeros.
    EXPECT_EQ(bytes, QByteArray(9, '\0'));
    QByteArray empty;
    orv::wipeByteArray(empty);
    EXPECT_TRUE(empty.isEmpty());
}

}  // namespace
