// The drivers' side of the real-time probe: finding it, naming the call sites it recorded, and
// judging them against the locks a plug-in may take in its process call.
#pragma once

#include "rt_probe.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace krvrt
{
// The probe's entry points, looked up in the running process: present only when rt_interposer
// was preloaded.
struct Probe
{
    krv_rt_begin_fn begin = nullptr;
    krv_rt_end_fn end = nullptr;
    krv_rt_reset_fn reset = nullptr;
    krv_rt_get_fn get = nullptr;

    static Probe find()
    {
        Probe p;
        p.begin = reinterpret_cast<krv_rt_begin_fn>(dlsym(RTLD_DEFAULT, "krv_rt_begin"));
        p.end = reinterpret_cast<krv_rt_end_fn>(dlsym(RTLD_DEFAULT, "krv_rt_end"));
        p.reset = reinterpret_cast<krv_rt_reset_fn>(dlsym(RTLD_DEFAULT, "krv_rt_reset"));
        p.get = reinterpret_cast<krv_rt_get_fn>(dlsym(RTLD_DEFAULT, "krv_rt_get"));
        return p;
    }
    bool found() const { return begin != nullptr && end != nullptr && reset != nullptr && get != nullptr; }
};

// Function names for return addresses. A plug-in module exports almost nothing, so dladdr would
// name the nearest exported function instead: the module's own symbol table is read instead.
class Symbolizer
{
public:
    std::string name(void* returnAddress)
    {
        // A return address points after the call; the call itself is one byte earlier.
        const auto address = reinterpret_cast<uintptr_t>(returnAddress) - 1;
        Dl_info info{};
        link_map* map = nullptr;
        if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
            info.dli_fname == nullptr)
            return "?";
        std::string file = info.dli_fname;
        const auto slash = file.find_last_of('/');
        const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);

        std::string symbol;
        const auto& table = symbols(file);
        const auto offset = address - (map != nullptr ? map->l_addr : 0);
        auto it = std::upper_bound(table.begin(), table.end(), offset,
                                   [](uintptr_t a, const Symbol& s) { return a < s.start; });
        if (it != table.begin() && offset < std::prev(it)->end)
            symbol = std::prev(it)->name;
        else if (info.dli_sname != nullptr)
            symbol = info.dli_sname;
        else
            symbol = "?";
        return demangle(symbol) + "  [" + base + "]";
    }

private:
    struct Symbol
    {
        uintptr_t start, end;
        std::string name;
    };

    static std::string demangle(const std::string& name)
    {
        int status = 0;
        char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        std::string result = status == 0 && text != nullptr ? text : name;
        std::free(text);
        return result;
    }

    const std::vector<Symbol>& symbols(const std::string& file)
    {
        auto found = tables.find(file);
        if (found != tables.end())
            return found->second;
        auto& table = tables[file];
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0)
            return table;
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
        if (header->e_shoff + (size_t)header->e_shnum * sizeof(Elf64_Shdr) > bytes.size())
            return table;
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
        for (int i = 0; i < header->e_shnum; ++i)
        {
            if (sections[i].sh_type != SHT_SYMTAB || sections[i].sh_link >= header->e_shnum)
                continue;
            const auto& strings = sections[sections[i].sh_link];
            if (sections[i].sh_offset + sections[i].sh_size > bytes.size() ||
                strings.sh_offset + strings.sh_size > bytes.size())
                continue;
            const auto* syms = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
            const size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
            for (size_t k = 0; k < count; ++k)
                if (ELF64_ST_TYPE(syms[k].st_info) == STT_FUNC && syms[k].st_value != 0 &&
                    syms[k].st_name < strings.sh_size)
                    table.push_back({syms[k].st_value, syms[k].st_value + std::max<Elf64_Xword>(syms[k].st_size, 1),
                                     bytes.data() + strings.sh_offset + syms[k].st_name});
        }
        std::sort(table.begin(), table.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
        return table;
    }

    std::map<std::string, std::vector<Symbol>> tables;
};

// A lock the plug-in's process call may take: the function that takes it, a function further
// out that identifies the path (or none), how many per piece of audio no longer than the block
// the plug-in was prepared for and per parameter value the host delivered, and why it stays.
struct AllowedLock
{
    const char* taker;
    const char* path;
    double perPiece;
    double perParameterValue;
    const char* reason;
};

// What the host did inside the measured windows.
struct Workload
{
    unsigned long calls = 0;
    unsigned long pieces = 0; // each call's frames in pieces of the prepared block size, rounded up
    unsigned long parameterValues = 0;

    void add(int frames, int preparedFrames, int values)
    {
        ++calls;
        pieces += (unsigned long)((frames + preparedFrames - 1) / preparedFrames);
        parameterValues += (unsigned long)values;
    }
};

inline const char* kindName(int kind)
{
    static const char* const names[] = {"allocation", "free", "lock", "blocking"};
    return kind >= 0 && kind < KRV_RT_KINDS ? names[kind] : "?";
}

inline std::vector<std::string> frameNames(Symbolizer& symbolizer, const krv_rt_site& site)
{
    std::vector<std::string> names;
    for (int i = 0; i < site.numFrames; ++i)
        names.push_back(symbolizer.name(site.frames[i]));
    return names;
}

// The entry this lock site falls under, or none. The taker must be the lock's direct caller; the
// path any of the next few frames.
inline const AllowedLock* allowedFor(const std::vector<std::string>& frames, const std::vector<AllowedLock>& allowed)
{
    if (frames.empty())
        return nullptr;
    for (const auto& a : allowed)
    {
        if (frames[0].find(a.taker) == std::string::npos)
            continue;
        if (a.path == nullptr)
            return &a;
        for (size_t i = 1; i < frames.size() && i < 6; ++i)
            if (frames[i].find(a.path) != std::string::npos)
                return &a;
    }
    return nullptr;
}

// What the probe calls a lock acquisition that had to wait for another thread.
constexpr const char* waitSuffix = " (held by another thread)";

struct Verdict
{
    unsigned long counts[KRV_RT_KINDS]{};
    unsigned long waitsOnAllowedLocks = 0;
    int failures = 0;
};

// Prints one line of counts for the case, and every site that breaks the rules with its stack.
// Fails on any allocation, free or blocking call, on a lock outside the list, and on a listed
// lock taken more often than its bound. A listed lock that another thread held at the time is
// reported but is no failure: sharing it with other threads is why it is a lock, and its entry
// says what holds it.
inline Verdict judge(const krv_rt_report& report, const Workload& work, const std::vector<AllowedLock>& allowed,
                     const std::string& label, Symbolizer& symbolizer)
{
    Verdict v;
    for (int k = 0; k < KRV_RT_KINDS; ++k)
        v.counts[k] = report.counts[k];
    std::printf("  %-22s calls %5lu  values %5lu | alloc %4lu  free %4lu  lock %5lu  blocking %3lu\n",
                label.c_str(), work.calls, work.parameterValues, v.counts[KRV_RT_ALLOCATION],
                v.counts[KRV_RT_FREE], v.counts[KRV_RT_LOCK], v.counts[KRV_RT_BLOCKING]);

    std::map<const AllowedLock*, unsigned long> perEntry;
    int shown = 0;
    const auto show = [&](const krv_rt_site& site, const std::vector<std::string>& frames, const char* why)
    {
        ++v.failures;
        if (shown++ >= 8)
            return;
        bool ours = false;
        for (const auto& f : frames)
            ours = ours || f.find("lm::") != std::string::npos || f.find("krvui::") != std::string::npos;
        std::printf("  FAIL %s: %s x%lu (%s)%s\n", kindName(site.kind), site.call, site.count, why,
                    ours ? " -- through our own code" : "");
        for (size_t i = 0; i < frames.size() && i < 14; ++i)
            std::printf("         #%zu %s\n", i, frames[i].c_str());
    };
    for (int i = 0; i < report.numSites; ++i)
    {
        const auto& site = report.sites[i];
        const auto frames = frameNames(symbolizer, site);
        const bool wait = site.kind == KRV_RT_BLOCKING && std::strstr(site.call, waitSuffix) != nullptr;
        if (wait && allowedFor(frames, allowed) != nullptr)
        {
            v.waitsOnAllowedLocks += site.count;
            std::printf("  note: waited x%lu for a listed lock another thread held, in %s\n", site.count,
                        frames[0].c_str());
            continue;
        }
        if (site.kind != KRV_RT_LOCK)
        {
            show(site, frames, "none allowed in the process call");
            continue;
        }
        if (const auto* entry = allowedFor(frames, allowed))
            perEntry[entry] += site.count;
        else
            show(site, frames, "not on the allow-list");
    }
    for (const auto& [entry, count] : perEntry)
    {
        const double bound = entry->perPiece * (double)work.pieces + entry->perParameterValue * (double)work.parameterValues;
        if ((double)count > bound)
        {
            ++v.failures;
            std::printf("  FAIL lock: %s x%lu, more than its bound of %.0f\n", entry->taker, count, bound);
        }
    }
    if (report.sitesDropped > 0)
    {
        ++v.failures;
        std::printf("  FAIL %lu event(s) found no room in the probe's table\n", report.sitesDropped);
    }
    if (report.windows != work.calls)
    {
        ++v.failures;
        std::printf("  FAIL the probe saw %lu process calls, the host made %lu\n", report.windows, work.calls);
    }
    return v;
}

inline void printAllowList(const std::vector<AllowedLock>& allowed)
{
    std::printf("Locks allowed in the process call:\n");
    for (const auto& a : allowed)
        std::printf("  %s%s%s (up to %g per prepared-size piece + %g per parameter value): %s\n", a.taker,
                    a.path != nullptr ? " via " : "", a.path != nullptr ? a.path : "", a.perPiece,
                    a.perParameterValue, a.reason);
}
} // namespace krvrt
