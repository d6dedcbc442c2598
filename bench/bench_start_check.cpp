// What the window's start costs to learn the archive's hash: from the record an earlier run kept
// (the fingerprint and a few sampled blocks checked), against reading the whole archive as every
// start did before. Run as root, the same is measured with the page cache dropped before each
// run, as after a reboot; an archive changed since the record costs the check and the full read.
// Usage: bench_start_check [--dir DIR] [--runs N] [SIZE_MIB]   (default 2048 MiB, 5 runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/FileFingerprint.h"
#include "core/FileIo.h"
#include "core/HashRecord.h"
#include "tests/support/TestData.h"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Empties the page cache (the whole machine's: only root may), so that the next read comes from
// the disk. False when the system refuses.
bool dropCaches()
{
    ::sync();
    std::ofstream out("/proc/sys/vm/drop_caches");
    out << "3\n";
    out.flush();
    return static_cast<bool>(out);
}

// The launcher's in-place repair: one byte changed in the middle, the times put back.
void changeInPlace(const fs::path& archive, std::uint64_t size, unsigned round)
{
    struct stat st
    {
    };
    ::stat(archive.c_str(), &st);
    const int fd = ::open(archive.c_str(), O_WRONLY);
    const unsigned char byte = static_cast<unsigned char>(round);
    if (fd >= 0) {
        if (::pwrite(fd, &byte, 1, static_cast<off_t>(size / 2 + 1234)) != 1)
            std::perror("pwrite");
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd, times);
        ::close(fd);
    }
}

template <typename F> double seconds(F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures
{
    std::vector<double> fromRecord, fullRead, changed, samples;
    bool allKnown = true, allMissed = true;
};

// One round of each kind of start; `cold` drops the page cache before each timed step.
void measure(const fs::path& archive, const fs::path& record, std::uint64_t size, unsigned round,
             bool cold, Figures& f)
{
    const auto prepare = [&] {
        if (cold)
            dropCaches();
    };
    // Unchanged archive, a record from an earlier run: the fingerprint and the samples.
    prepare();
    f.fromRecord.push_back(seconds([&] {
        qdt::RememberedHash start;
        start.keepIn(record);
        f.allKnown = f.allKnown && start.known(archive).has_value();
    }));
    // The sampled blocks alone.
    prepare();
    f.samples.push_back(seconds([&] {
        auto file = qdt::openFile(archive, qdt::FileMode::Read);
        if (file)
            qdt::sampleHashOf(file.value.get(), size);
    }));
    // No record: the whole archive is read, as at every start before.
    fs::remove(record);
    prepare();
    f.fullRead.push_back(seconds([&] {
        qdt::RememberedHash start;
        start.keepIn(record);
        start.hash(archive);
    }));
    // Changed since the record: the record is refused and the archive read (and a record kept).
    changeInPlace(archive, size, round);
    prepare();
    f.changed.push_back(seconds([&] {
        qdt::RememberedHash start;
        start.keepIn(record);
        f.allMissed = f.allMissed && !start.known(archive).has_value();
        start.hash(archive);
    }));
}

void print(const char* cache, const Figures& f)
{
    const double record = median(f.fromRecord);
    const double full = median(f.fullRead);
    std::printf("%s page cache (median of %zu):\n", cache, f.fromRecord.size());
    std::printf("  unchanged archive, known() from the record:  %10.3f ms (%s)\n", record * 1e3,
                f.allKnown ? "known" : "NOT known");
    std::printf("    of which the sampled blocks:               %10.3f ms\n",
                median(f.samples) * 1e3);
    std::printf("  no record, full hash() read:                 %10.3f ms\n", full * 1e3);
    std::printf("  changed archive, record refused + full read: %10.3f ms (%s)\n",
                median(f.changed) * 1e3, f.allMissed ? "refused" : "NOT refused");
    if (record > 0)
        std::printf("  full read / from the record:                 %10.0fx\n", full / record);
}

} // namespace

int main(int argc, char** argv)
{
    fs::path dir;
    std::uint64_t sizeMiB = 2048;
    unsigned runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--runs" && i + 1 < argc)
            runs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else
            sizeMiB = std::strtoull(argv[i], nullptr, 10);
    }
    if (sizeMiB == 0 || runs == 0) {
        std::fprintf(stderr, "usage: bench_start_check [--dir DIR] [--runs N] [SIZE_MIB]\n");
        return 2;
    }
    const bool ownDir = dir.empty();
    if (ownDir)
        dir = fs::temp_directory_path() / ("bench_start_check-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path archive = dir / "data.lpk";
    const fs::path record = dir / "archive.hash";

    // Generated content, not a sparse file: a hole costs no disk read and would flatter the cold
    // figures.
    {
        auto out = qdt::openFile(archive, qdt::FileMode::Create);
        if (!out) {
            std::fprintf(stderr, "%s\n", out.status.detail.c_str());
            return 1;
        }
        const testdata::Bytes piece = testdata::makeArchive(64u << 20, 7);
        for (std::uint64_t done = 0; done < sizeMiB; done += 64) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(64, sizeMiB - done)) << 20;
            std::fwrite(piece.data(), 1, n, out.value.get());
        }
    }
    const std::uint64_t size = fs::file_size(archive);
    {
        qdt::RememberedHash first;
        first.keepIn(record);
        if (!first.hash(archive)) {
            std::fprintf(stderr, "can't hash %s\n", archive.c_str());
            return 1;
        }
    }
    std::printf("archive %llu MiB in %s; %u sampled blocks of %zu KiB\n",
                static_cast<unsigned long long>(sizeMiB), dir.c_str(), qdt::kSampleBlocks,
                qdt::kSampleBlockSize / 1024);

    Figures warm;
    for (unsigned r = 0; r < runs; ++r)
        measure(archive, record, size, r + 1, false, warm);
    print("warm", warm);

    if (::geteuid() == 0 && dropCaches()) {
        Figures cold;
        for (unsigned r = 0; r < runs; ++r)
            measure(archive, record, size, runs + r + 1, true, cold);
        print("dropped", cold);
    } else {
        std::printf("(not root, or the system refuses to drop the page cache: no cold figures)\n");
    }
    if (ownDir)
        fs::remove_all(dir);
    return warm.allKnown && warm.allMissed ? 0 : 1;
}
