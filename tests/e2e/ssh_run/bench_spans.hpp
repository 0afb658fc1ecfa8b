// What the benchmarks of ssh runs trace: every HTTPS call of the credential client and every
// `ssh -G` of a run, with when it began and ended, and a run's timeline made of them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "credentials/https.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh_run::bench_spans {

// Every HTTPS call and every `ssh -G` of the benchmark's runs, with when it began and ended.
class Spans {
public:
    using Clock = std::chrono::steady_clock;
    struct Span {
        std::string what;
        Clock::time_point start, end;
    };
    void add(std::string what, Clock::time_point start) {
        const auto end = Clock::now();
        std::lock_guard lock(mutex_);
        spans_.push_back({std::move(what), start, end});
    }
    std::vector<Span> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(spans_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Span> spans_;
};

// The library's HTTPS calls, each recorded under its path (and the JSON-RPC tool it calls).
class TimedHttp final : public credentials::BlockingHttp {
public:
    explicit TimedHttp(std::shared_ptr<Spans> spans) : spans_(std::move(spans)) {}
    credentials::HttpResult get_json(std::string_view url) override {
        return timed(url, nullptr, [&] { return inner_->get_json(url); });
    }
    credentials::HttpResult get_json_within(std::string_view url, std::uint64_t seconds) override {
        return timed(url, nullptr, [&] { return inner_->get_json_within(url, seconds); });
    }
    credentials::HttpResult post_form(std::string_view url, const credentials::Pairs& pairs) override {
        return timed(url, nullptr, [&] { return inner_->post_form(url, pairs); });
    }
    credentials::HttpResult post_json_large(std::string_view url, const Json& body,
                                            const std::optional<std::string>& bearer,
                                            const credentials::Pairs& headers,
                                            std::uint64_t seconds) override {
        return timed(url, &body,
                     [&] { return inner_->post_json_large(url, body, bearer, headers, seconds); });
    }
    credentials::HttpResult post_json_small(std::string_view url, const Json& body,
                                            const std::optional<std::string>& bearer,
                                            const credentials::Pairs& headers,
                                            std::uint64_t seconds) override {
        return timed(url, &body,
                     [&] { return inner_->post_json_small(url, body, bearer, headers, seconds); });
    }
    credentials::HttpResult post_json_repeatable(std::string_view url, const Json& body,
                                                 const std::optional<std::string>& bearer,
                                                 const credentials::Pairs& headers,
                                                 std::uint64_t seconds) override {
        return timed(url, &body,
                     [&] { return inner_->post_json_repeatable(url, body, bearer, headers, seconds); });
    }

private:
    template <class F>
    credentials::HttpResult timed(std::string_view url, const Json* body, F&& call) {
        std::string what(url.substr(std::min(url.find('/', url.find("//") + 2), url.size())));
        if (body && body->is_object() && body->contains("params") && (*body)["params"].contains("name"))
            what += " " + (*body)["params"]["name"].get<std::string>();
        const auto start = Spans::Clock::now();
        auto answer = call();
        spans_->add(std::move(what), start);
        return answer;
    }
    std::shared_ptr<credentials::BlockingHttp> inner_ = credentials::make_blocking_http();
    std::shared_ptr<Spans> spans_;
};

// `ssh -G` readers that note each reading: the plain one and the one started before the run's
// configuration is written.
inline ssh::SshSettingsReader timed_reader(std::shared_ptr<Spans> spans) {
    return [spans](const std::vector<std::string>& words) {
        const auto start = Spans::Clock::now();
        auto settings = ssh::read_ssh_destination(words);
        spans->add("ssh -G", start);
        return settings;
    };
}
inline ssh::SshSettingsLaterReader timed_later_reader(std::shared_ptr<Spans> spans) {
    return [spans](const std::vector<std::string>& words, const std::filesystem::path& config,
                   const std::function<Result<std::string>()>& text) {
        const auto start = Spans::Clock::now();
        auto settings = ssh::read_ssh_destination_config_later(words, config, text);
        spans->add("ssh -G (final words)", start);
        return settings;
    };
}

// The runs' timelines: for each span (in the order the first timed run met them), the medians of
// its start and end from the run's start, in ms.
class Timeline {
public:
    void add(Spans::Clock::time_point started, const std::vector<Spans::Span>& spans) {
        std::map<std::string, int> seen;
        std::vector<Spans::Span> sorted = spans;
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.start < b.start; });
        for (const Spans::Span& span : sorted) {
            const std::string name = span.what + " #" + std::to_string(++seen[span.what]);
            if (!starts_.contains(name)) order_.push_back(name);
            starts_[name].push_back(ms(span.start - started));
            ends_[name].push_back(ms(span.end - started));
        }
    }
    void print() const {
        for (const std::string& name : order_)
            std::printf("  %-62s %6.1f to %6.1f ms (%zu runs)\n", name.c_str(), median(starts_.at(name)),
                        median(ends_.at(name)), starts_.at(name).size());
    }

private:
    static double ms(Spans::Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    }
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> starts_, ends_;
};

}  // namespace tavlin::ssh_run::bench_spans
