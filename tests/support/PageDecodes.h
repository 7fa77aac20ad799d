#pragma once
// Watches the page decodes of a paged source from here on: every page is
// served from a copy taken now, so nothing resident hides a read, and each
// decode is recorded. Header only: the fixture library stays free of the
// program, and only tests that link the audio folder include this.
#include "audio/stream/PagedSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

struct PageDecodes {
    struct Seen {
        std::mutex mutex;
        int count = 0;
        std::set<int32_t> pages;
    };
    std::shared_ptr<Paged::Source> source;
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();

    explicit PageDecodes(std::shared_ptr<Paged::Source> s) : source(std::move(s))
    {
        auto copies = std::make_shared<std::vector<std::vector<float>>>();
        for (int p = 0; p < source->pageCount; p++) {
            Paged::Page page;
            EXPECT_TRUE(source->Decode(p, page));
            copies->emplace_back(page.data, page.data + page.floats);
        }
        const int channels = source->outChannels;
        const int64_t frames = source->frames;
        source->fakeDecode = [copies, channels, frames, seen = seen](int32_t p, Paged::Page& out) {
            {
                std::lock_guard<std::mutex> lock(seen->mutex);
                seen->count++;
                seen->pages.insert(p);
            }
            const std::vector<float>& v = (*copies)[(size_t)p];
            out.data = (float*)Paged::PageMem::Alloc(v.size() * sizeof(float));
            out.floats = v.size();
            out.channels = channels;
            out.frames = (int32_t)std::min<int64_t>(Paged::kPageFrames, frames - (int64_t)p * Paged::kPageFrames);
            std::copy(v.begin(), v.end(), out.data);
            return true;
        };
    }
    ~PageDecodes() { source->fakeDecode = nullptr; }
    PageDecodes(const PageDecodes&) = delete;
    PageDecodes& operator=(const PageDecodes&) = delete;

    int Count()
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->count;
    }
    std::set<int32_t> Pages()
    {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->pages;
    }
};
