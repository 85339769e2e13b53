# TROVIK_SANITIZE=address;undefined builds everything with those sanitizers.
if(TROVIK_SANITIZE)
  list(JOIN TROVIK_SANITIZE "," _trovik_san)
  add_compile_options(-fsanitize=${_trovik_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_trovik_san})
endif()
