# The settings file and the folder lookup (no Qt), and the credential store (QtKeychain).
add_library(trovik_settings STATIC
  ${CMAKE_CURRENT_LIST_DIR}/gateway_profiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_file.cpp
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
target_link_libraries(trovik_credentials PUBLIC Qt6::Core PRIVATE Qt6Keychain::Qt6Keychain)
trovik_warnings(trovik_credentials)
