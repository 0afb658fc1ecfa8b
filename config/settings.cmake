# The application's built-in settings. Read by CMake (generated/tavlin_config.hpp) so the
# core and the page's build see the same values.
set(TAVLIN_BUNDLE_ID "ai.tavlin.vault")
set(TAVLIN_SIGN_IN_HOST "tavlin.ai")
set(TAVLIN_API_HOST "api.tavlin.ai")
set(TAVLIN_VAULT_WEB_HOST "vault.tavlin.ai")
set(TAVLIN_DOWNLOAD_HOST "download.tavlin.ai")
# The download page the agent-tools settings open when no browser for the own agent browser is found.
set(TAVLIN_CHROME_DOWNLOAD_URL "https://www.google.com/chrome/")
# The minisign public key every update archive must be signed with: the standard base64 of the
# whole public-key file that `minisign -G` writes (its comment line and its key line).
set(TAVLIN_UPDATE_PUBLIC_KEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzBFM0Q5MEU2MUU2NkJGQgpSV1Q3YStaaER0bmpNS2NWT0JuWlBrTDVqQWJ1RkExMkNuQUlEMVRQcXNxMnQ3SGptV1BWMzl2eAo=")

configure_file(${CMAKE_CURRENT_LIST_DIR}/tavlin_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/tavlin_config.hpp @ONLY)
