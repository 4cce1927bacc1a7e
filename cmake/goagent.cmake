# kestal-goagent: the agent on quic-go (tools/kestal-goagent), built offline against Debian's Go
# sources in /usr/share/gocode (GOPATH mode: no module proxy, no checksum database, nothing
# fetched). Debian 12 needs Go >= 1.21 and quic-go 0.46 from bookworm-backports
# (scripts/install-deps.sh installs both); without them the target is left out with a message.
set(KESTAL_GOCODE /usr/share/gocode CACHE PATH "GOPATH holding Debian's Go library sources")
find_program(KESTAL_GO NAMES go HINTS /usr/lib/go-1.23/bin NO_DEFAULT_PATH)
if(NOT KESTAL_GO)
  find_program(KESTAL_GO NAMES go)
endif()

set(_goagent_skip "")
if(NOT KESTAL_GO)
  set(_goagent_skip "no Go toolchain (install golang-1.23-go from bookworm-backports)")
elseif(NOT EXISTS ${KESTAL_GOCODE}/src/github.com/quic-go/quic-go/go.mod)
  set(_goagent_skip "no quic-go sources in ${KESTAL_GOCODE} (install golang-github-lucas-clemente-quic-go-dev from bookworm-backports)")
else()
  execute_process(COMMAND ${KESTAL_GO} env GOVERSION OUTPUT_VARIABLE _gover
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX MATCH "[0-9]+\\.[0-9]+" _gover_num "${_gover}")
  if(NOT _gover)
    set(_gover "of no known version")
  endif()
  if(NOT _gover_num OR _gover_num VERSION_LESS 1.21)
    set(_goagent_skip "${KESTAL_GO} is ${_gover}; quic-go 0.46 needs Go 1.21 or later (golang-1.23-go)")
  endif()
endif()

if(_goagent_skip)
  message(STATUS "kestal-goagent: not built: ${_goagent_skip}")
else()
  message(STATUS "kestal-goagent: built with ${KESTAL_GO} (${_gover}) from ${KESTAL_GOCODE}")
  file(GLOB _goagent_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/kestal-goagent/*.go)
  set(_goagent_bin ${CMAKE_BINARY_DIR}/kestal-goagent)
  add_custom_command(
    OUTPUT ${_goagent_bin}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOPATH=${KESTAL_GOCODE} GOFLAGS= GOENV=off
            GOPROXY=off GOTOOLCHAIN=local CGO_ENABLED=0 GOCACHE=${CMAKE_BINARY_DIR}/go-cache
            ${KESTAL_GO} build -trimpath -o ${_goagent_bin} .
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/tools/kestal-goagent
    DEPENDS ${_goagent_srcs}
    COMMENT "Building kestal-goagent (quic-go)"
    VERBATIM)
  # The target cannot share the binary's name: Ninja would see two rules for one path.
  add_custom_target(kestal_goagent ALL DEPENDS ${_goagent_bin})
endif()
