#include "components/component_root.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "quarvel/component_runtime/discovery.hpp"
#include "quarvel/platform/io.hpp"
#include "quarvel/platform/paths.hpp"

namespace quarvel::agent {
namespace {

// Every change to what a discovery reads: entries appearing, going or renamed, file contents
// and modes, the directory itself moved or removed.
constexpr std::uint32_t watched_changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                          IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// Places a watch on every directory a discovery reads, before it reads it, so that a change
// made after the read is always queued.
class Watches final : public component_runtime::ScanWatcher {
public:
    explicit Watches(int queue) : queue_(queue) {}

    void reading_directory(const std::filesystem::path& directory) override {
        if (!first_) first_ = directory;
        if (::inotify_add_watch(queue_, directory.c_str(), watched_changes) >= 0) return;
        // A directory that is not there yet is covered by its parent's watch, which is placed
        // first; anything else leaves a change that could pass unseen.
        if (errno != ENOENT) complete_ = false;
    }
    void reading_file(const std::filesystem::path& file) override {
        // Its directory's watch sees every change made through that directory; this one sees
        // a write through another link to the same file.
        constexpr std::uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
        if (::inotify_add_watch(queue_, file.c_str(), changes) < 0) complete_ = false;
    }
    void followed_link() override { complete_ = false; }

    // The canonical root, when every change to what was read will be queued.
    const std::optional<std::filesystem::path>& root() const { return complete_ ? first_ : none_; }

private:
    int queue_;
    bool complete_ = true;
    std::optional<std::filesystem::path> first_;
    std::optional<std::filesystem::path> none_;
};

}  // namespace

struct ComponentRoot::Kept {
    std::mutex mutex;
    platform::FileDescriptor queue;         // open while `discovery` is kept
    std::filesystem::path canonical_root;  // the root `discovery` resolved
    std::shared_ptr<const Discovery> discovery;

    // Whether the kept discovery still answers: the root resolves as it did and nothing changed.
    bool current(const std::filesystem::path& root) {
        if (!queue.valid()) return false;
        auto canonical = platform::canonical_path(root);
        if (!canonical || *canonical != canonical_root) return false;
        std::array<char, 4096> notes;  // an overflow is a note too
        const auto got = ::read(queue.get(), notes.data(), notes.size());
        return got < 0 && errno == EAGAIN;
    }
};

ComponentRoot::ComponentRoot(std::filesystem::path root) : root_(std::move(root)), kept_(std::make_shared<Kept>()) {}

std::shared_ptr<const ComponentRoot::Discovery> ComponentRoot::discovery() const {
    std::lock_guard lock(kept_->mutex);
    if (kept_->current(root_)) return kept_->discovery;

    // A fresh queue: notes about the old discovery's directories mean nothing now.
    kept_->discovery.reset();
    kept_->queue = platform::FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!kept_->queue.valid()) return std::make_shared<const Discovery>(installed_components(root_));
    Watches watches(kept_->queue.get());
    auto found = std::make_shared<const Discovery>(component_runtime::installed_component_manifests(root_, watches));
    if (watches.root()) {
        kept_->canonical_root = *watches.root();
        kept_->discovery = found;
    } else {
        kept_->queue.reset();
    }
    return found;
}

Result<std::filesystem::path> component_dir(const std::filesystem::path& root, std::string_view name) {
    bool valid = !name.empty();
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) valid = false;
    if (!valid) return fail(fmt::format("invalid component name: {}", name));
    return root / std::string(name);
}

Result<std::vector<component_runtime::ComponentManifest>> installed_components(const std::filesystem::path& root) {
    return component_runtime::installed_component_manifests(root);
}

}  // namespace quarvel::agent
