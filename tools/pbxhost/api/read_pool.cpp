// read_pool.cpp: read-only connections handed out one at a time and kept
// for the next request once returned.
#include "api_context.h"

namespace pbxhost::api {

ReadPool::ReadPool(std::string path, size_t keep) : path_(std::move(path)), keep_(keep) {}

// Every connection handed out holds the pool (its deleter returns it here),
// so the pool must outlive them: the API's owner stops the server first.
ReadPool::~ReadPool() = default;

std::shared_ptr<Store> ReadPool::Acquire(std::string* error) {
    std::unique_ptr<Store> store;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            store = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!store) {
        std::string why;
        store = Store::Open(path_, OpenMode::ReadOnly, &why);
        if (!store) {
            if (error != nullptr) *error = why;
            return nullptr;
        }
    }
    return std::shared_ptr<Store>(store.release(), [this](Store* returned) {
        std::unique_ptr<Store> owned(returned);
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < keep_) idle_.push_back(std::move(owned));
    });
}

}  // namespace pbxhost::api
