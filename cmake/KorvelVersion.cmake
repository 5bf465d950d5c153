# The agent's version, written once in the VERSION file at the root of the
# tree: the agent's build, the fuzz build, the package and the test scripts
# (which build the next version for the update tests) all read it there.
# -DKORVEL_AGENT_VERSION=... still overrides it for one build folder.
set(korvel_version_file ${CMAKE_CURRENT_LIST_DIR}/../VERSION)
file(STRINGS ${korvel_version_file} korvel_version LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${korvel_version_file})
set(KORVEL_AGENT_VERSION "${korvel_version}" CACHE STRING "Version the agent reports")
