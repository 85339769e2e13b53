# The settings file, the folder lookup and the session bus (no Qt), the credential store (QtKeychain),
# and the look-up of a stored password for trovik-call (libsecret, no Qt).
add_library(trovik_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_profiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_bus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp
)
target_include_directories(trovik_settings PUBLIC ${PROJECT_SOURCE_DIR})
# The built-in gateway profile is the build's WSDL location.
target_link_libraries(trovik_settings PUBLIC trovik_service)
trovik_warnings(trovik_settings)

find_package(Qt6 REQUIRED COMPONENTS Core)
find_package(Qt6Keychain REQUIRED)
add_library(trovik_credentials STATIC ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp)
target_include_directories(trovik_credentials PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(trovik_credentials PUBLIC trovik_settings Qt6::Core PRIVATE Qt6Keychain::Qt6Keychain)
trovik_warnings(trovik_credentials)

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
add_library(trovik_secret STATIC ${CMAKE_CURRENT_LIST_DIR}/secret_lookup.cpp)
target_include_directories(trovik_secret PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(trovik_secret PUBLIC trovik_settings PRIVATE PkgConfig::LIBSECRET)
trovik_warnings(trovik_secret)
