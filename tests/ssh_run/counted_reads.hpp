// This computer's ssh as the run tests fake it: `ssh -G` answers one server on 127.0.0.1:2222 and
// notes every list of words it was asked to read, and the pin reads `ssh -G` for its words as the
// real one does for a pinned server.
#pragma once

#include <string>
#include <vector>

#include "ssh_run/execute.hpp"

namespace tavlin::ssh_run::test {

struct CountedReads {
    using Words = std::vector<std::string>;
    std::vector<Words> reads;

    void install(ExecuteContext& context) {
        context.ssh_g = [this](const Words& words) -> Result<ssh::SshDestination> {
            reads.push_back(words);
            return ssh::SshDestination{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "tvz-deploy"}};
        };
        context.pin_host_key = [](unsigned, const Words& options, const std::optional<std::string>&,
                                  const std::string&, const Words& words,
                                  const ssh::SshSettingsReader& reader,
                                  const ssh::PrivateDir&) -> Result<Words> {
            TRY(reader(words));
            return options;
        };
    }
};

}  // namespace tavlin::ssh_run::test
