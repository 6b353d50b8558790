/*
 * Compares the name hashes, name checks and cipher with a separate Python script that computes the
 * same values. The tests write generated input to a scratch directory, run the script on it and
 * compare its output with their own results. The generators have fixed seeds, so a failing input
 * comes back on the next run. The last test needs no script and pins down folding, empty names and
 * data that does not fill a whole word.
 */
#include "Ostrel/SVAEncrypt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace E = System_SVAEncrypt;

namespace {

const std::string k_writer = PARLON_SOURCE_DIR "/tools/sva_writer/sva_crypt.py";

// Collects what the command prints until fread returns 0. The exit status is dropped and a failed
// start gives an empty string, so callers have to notice missing output themselves.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

class Scratch {
public:
    Scratch() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/ostrel_sva_XXXXXX";
        if (mkdtemp(dir)) m_dir = dir;
    }
    ~Scratch() { std::system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string Path(const char* name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

std::string Hex(uint64_t v, int width) {
    char text[32];
    // Zero padding gives fixed-width text that can be compared with the script's lines: 255 with
    // width 8 becomes "000000ff".
    std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

TEST(SVAEncrypt, HashesAndNameChecksEqualTheWritersOverRandomNames) {
    Scratch scratch;
    std::mt19937 random(102);
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) {
        std::string name;
        const int length = 1 + static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) {
            char c;
            do {
                // Gives 1 to 255. Zero would end the C string early, and a newline is drawn again
                // because the file holds one name per line.
                c = static_cast<char>(1 + random() % 255);
            } while (c == '\n');
            name += c;
        }
        names.push_back(name);
    }
    {
        // The inner block closes the stream, so the names are on disk before the script reads
        // them.
        std::ofstream out(scratch.Path("names"), std::ios::binary);
        for (const std::string& name : names) out << name << '\n';
    }
    std::istringstream lines(Output("python3 '" + k_writer + "' hash '" + scratch.Path("names") + "'"));
    std::string line;
    size_t i = 0, wrong = 0;
    while (std::getline(lines, line) && i < names.size()) {
        const char* name = names[i++].c_str();
        // A line has four hashes of 8 digits, one for each kind and followed by a space, and then
        // the check value with 16 digits.
        std::string mine;
        for (uint32_t kind = 0; kind < 4; ++kind) mine += Hex(E::Hash(name, kind), 8) + " ";
        mine += Hex(System_SFile::ComputeHashCheck(name), 16);
        // Mismatches are counted, so a broken hash gives one failure instead of up to 10,000.
        wrong += mine != line;
    }
    // Catches a script that failed or stopped early, since too few lines would otherwise leave
    // wrong at 0.
    EXPECT_EQ(i, names.size());
    EXPECT_EQ(wrong, 0u);
}

TEST(SVAEncrypt, CipherEqualsTheWritersAndRoundTrips) {
    Scratch scratch;
    std::mt19937 random(4);
    for (uint32_t key : {0u, 1u, E::HashTableKey(), E::BlockTableKey(), 0xFFFFFFFFu, 0x12345678u}) {
        SCOPED_TRACE(key);
        // 1003 bytes are 250 words of four bytes and three left over, so the tail is compared too.
        std::vector<unsigned char> clear(1003);
        for (auto& b : clear) b = static_cast<unsigned char>(random());
        {
            std::ofstream out(scratch.Path("clear"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(clear.data()), static_cast<std::streamsize>(clear.size()));
        }
        // The cipher works in place, so a copy is encrypted and the clear bytes stay available for
        // the round trip.
        std::vector<unsigned char> mine = clear;
        E::Encrypt(mine.data(), mine.size(), key);
        ASSERT_EQ(std::system(("python3 '" + k_writer + "' encrypt " + std::to_string(key) + " '" +
                               scratch.Path("clear") + "' '" + scratch.Path("theirs") + "'")
                                  .c_str()),
                  0);
        std::ifstream in(scratch.Path("theirs"), std::ios::binary);
        const std::vector<unsigned char> theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(mine, theirs);
        E::Decrypt(mine.data(), mine.size(), key);
        EXPECT_EQ(mine, clear);
    }
    const std::string constants = Output("python3 '" + k_writer + "' constants");
    EXPECT_EQ(constants, Hex(E::CipherStartValue(), 8) + " " + Hex(E::CipherKeyAddend(), 8) + " " +
                             Hex(E::HashTableKey(), 8) + " " + Hex(E::BlockTableKey(), 8) + "\n");
}

TEST(SVAEncrypt, NamesAndWordsAtTheEdges) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
        // Slash and backslash hash alike, and so do upper and lower case ASCII letters.
        EXPECT_EQ(E::Hash("a/b", kind), E::Hash("A\\B", kind));
        EXPECT_EQ(E::Hash("", kind), 0x7FED7FEDu);
        EXPECT_NE(E::Hash("\xC3\xA9", kind), E::Hash("\xC3\x89", kind));  // high bytes are not folded
    }
    // The 64-bit check of an empty name is the 32-bit value from above in both halves.
    EXPECT_EQ(System_SFile::ComputeHashCheck(""), 0x7FED7FED7FED7FEDull);

    unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const unsigned char before[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    E::Decrypt(ten, sizeof ten, 0xABCDEF);
    EXPECT_NE(std::memcmp(ten, before, 4), 0);
    EXPECT_NE(std::memcmp(ten + 4, before + 4, 4), 0);
    // Ten bytes hold two whole words, and the last two bytes pass through unchanged.
    EXPECT_EQ(ten[8], 9);
    EXPECT_EQ(ten[9], 10);
    unsigned char three[3] = {1, 2, 3};
    // Fewer than four bytes make no whole word, so nothing is changed.
    E::Decrypt(three, sizeof three, 0xABCDEF);
    EXPECT_EQ(three[0], 1);
    EXPECT_EQ(three[2], 3);
}
