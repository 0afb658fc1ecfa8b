# Sourced by the benchmarks that run on Node packages (the page's, the page harness's, the MCP
# client's). They run on what the bench preset's build installed (its package targets are part of
# `cmake --build --preset bench`) and never install anything themselves, so that they also run
# where the registry cannot be reached, such as a network namespace.
#
#   need_installed_packages DIR...   stops with what to do when a folder's packages are missing
#                                    or older than its package-lock.json
need_installed_packages() {
  local dir
  for dir in "$@"; do
    if [[ ! -f $dir/node_modules/.package-lock.json ]]; then
      echo "$dir/node_modules is missing: build the bench preset first (cmake --preset bench && cmake --build --preset bench)" >&2
      exit 1
    fi
    if [[ $dir/package-lock.json -nt $dir/node_modules/.package-lock.json ]]; then
      echo "$dir/node_modules is older than its package-lock.json: build the bench preset again (cmake --build --preset bench)" >&2
      exit 1
    fi
  done
}
