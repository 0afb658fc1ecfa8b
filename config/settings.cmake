# The application's built-in settings, the one source of them: CMake writes them into
# generated/tavlin_config.hpp for the core and into generated/page-settings.json for the page's
# build and the page's tests, so the two cannot drift.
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

# The page's servers, as https origins of the four hosts: sign-in and account (console), API,
# vault web (accountHost) and update downloads (feed).
set(TAVLIN_CONSOLE_ORIGIN "https://${TAVLIN_SIGN_IN_HOST}")
set(TAVLIN_API_ORIGIN "https://${TAVLIN_API_HOST}")
set(TAVLIN_ACCOUNT_HOST_ORIGIN "https://${TAVLIN_VAULT_WEB_HOST}")
set(TAVLIN_FEED_ORIGIN "https://${TAVLIN_DOWNLOAD_HOST}")

# The policy of every page file. The page loads its own scripts, styles and font, shows images
# from itself, data: URLs and the API host, and talks to the API and sign-in hosts only; any
# other address is opened in the browser instead. Commands reach the core through the shell's
# message handler, which no policy governs, so no address of the shell's own is needed here.
set(TAVLIN_CONTENT_SECURITY_POLICY
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: ${TAVLIN_API_ORIGIN}; object-src 'none'; frame-ancestors 'none'; connect-src 'self' ${TAVLIN_API_ORIGIN} ${TAVLIN_CONSOLE_ORIGIN}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/tavlin_config.hpp.in
  ${CMAKE_BINARY_DIR}/generated/tavlin_config.hpp @ONLY)
# Read by the page's build (web/src/base/settings.ts) and served to the page's Chromium tests.
set(TAVLIN_PAGE_SETTINGS ${CMAKE_BINARY_DIR}/generated/page-settings.json)
configure_file(${CMAKE_CURRENT_LIST_DIR}/page-settings.json.in ${TAVLIN_PAGE_SETTINGS} @ONLY)
