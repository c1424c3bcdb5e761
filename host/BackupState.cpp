#include "BackupState.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/IdxUtils.h"

namespace IdxHost {

namespace {

constexpr const char* kMagic = "idxhost-backup-state 1";

// Paths may hold tabs and newlines; the file keeps one item per line.
std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        default: return false;
        }
    }
    return true;
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool ParseItem(const std::string& line, std::string& path, ItemState& item) {
    const std::vector<std::string> fields = SplitTabs(line);
    if (fields.size() != 10 || fields[0].size() != 1) return false;
    const char kind = fields[0][0];
    if (kind != ItemState::kFolder && kind != ItemState::kFile && kind != ItemState::kLink &&
        kind != ItemState::kOther)
        return false;
    item.kind = static_cast<ItemState::Kind>(kind);
    try {
        item.size = std::stoll(fields[1]);
        item.modTime = std::stoll(fields[2]);
        item.changeTime = std::stoll(fields[3]);
        item.inode = std::stoll(fields[4]);
        item.mode = static_cast<uint32_t>(std::stoul(fields[5]));
        item.uid = static_cast<uint32_t>(std::stoul(fields[6]));
        item.gid = static_cast<uint32_t>(std::stoul(fields[7]));
    } catch (...) {  // a number that does not parse: the line is damaged
        return false;
    }
    return Unescape(fields[8], item.linkTarget) && Unescape(fields[9], path) && !path.empty();
}

}  // namespace

bool ItemState::DiffersFrom(const ItemState& other) const {
    return kind != other.kind || size != other.size || modTime != other.modTime || changeTime != other.changeTime ||
           inode != other.inode || mode != other.mode || uid != other.uid || gid != other.gid ||
           linkTarget != other.linkTarget;
}

std::string BackupState::PathFor(const std::string& home, const std::string& directory) {
    std::string guid;
    I2::Utils::GetObjectGuid(directory, false, '/', guid);
    return home + "/agent/" + guid + ".state";
}

KeskError BackupState::Load(const std::string& path) {
    lastJobId = 0;
    items.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return KeskError();  // never backed up

    std::string line;
    unsigned lineNumber = 1;
    auto damaged = [&] {
        items.clear();
        lastJobId = 0;
        return FXErrorUtil::ErrorErrNo(IDX_HERE, 1001, "Unreadable backup state [%s] at line [%u]", path.c_str(),
                                       lineNumber);
    };
    if (!std::getline(in, line) || line != kMagic) return damaged();
    ++lineNumber;
    unsigned long long job = 0;
    if (!std::getline(in, line) || std::sscanf(line.c_str(), "job %llu", &job) != 1) return damaged();
    lastJobId = job;
    while (std::getline(in, line)) {
        ++lineNumber;
        std::string itemPath;
        ItemState item;
        if (!ParseItem(line, itemPath, item)) return damaged();
        items[itemPath] = item;
    }
    return KeskError();
}

KeskError BackupState::Save(const std::string& path) const {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Cannot write backup state [%s]", temporary.c_str());
        out << kMagic << '\n' << "job " << lastJobId << '\n';
        for (const auto& [itemPath, item] : items) {
            out << static_cast<char>(item.kind) << '\t' << item.size << '\t' << item.modTime << '\t'
                << item.changeTime << '\t' << item.inode << '\t' << item.mode << '\t' << item.uid << '\t' << item.gid
                << '\t' << Escape(item.linkTarget) << '\t' << Escape(itemPath) << '\n';
        }
        out.flush();
        if (!out) return FXErrorUtil::ErrorErrNo(IDX_HERE, 28, "Cannot write backup state [%s]", temporary.c_str());
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return FXErrorUtil::ErrorErrNo(IDX_HERE, errno, "Cannot replace backup state [%s]", path.c_str());
    }
    return KeskError();
}

}  // namespace IdxHost
