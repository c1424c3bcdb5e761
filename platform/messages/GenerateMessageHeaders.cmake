# Generates the typed message classes from MessageClasses.def: one header per namespace,
# <output>/messages/<Namespace>Messages.h, each class with a descriptor per field
# (KeskTypedMessage.h). A header is rewritten only when its text changes, so an edit of one
# namespace's classes rebuilds only the files that include that namespace.
#
#   generate_message_headers(<def file> <output directory>)
# or, as a script: cmake -DDEF=<def file> -DOUT=<output directory> -P GenerateMessageHeaders.cmake

function(_message_field_constant name out)
  string(SUBSTRING "${name}" 0 1 first)
  string(TOUPPER "${first}" first)
  string(SUBSTRING "${name}" 1 -1 rest)
  set(${out} "k${first}${rest}" PARENT_SCOPE)
endfunction()

function(generate_message_headers def_file output_dir)
  # A semicolon separates list items in CMake: the texts carry this mark instead until written.
  set(S "@SEMICOLON@")
  file(STRINGS "${def_file}" lines REGEX "^IDX_[A-Z_]+\\(")
  set(arguments_regex "^IDX_([A-Z_]+)\\(([^)]*)\\)")

  # First pass: every class's module and type, for the descriptors of sub-objects.
  foreach(line IN LISTS lines)
    if(line MATCHES "${arguments_regex}" AND CMAKE_MATCH_1 STREQUAL "MESSAGE_CLASS")
      string(REPLACE " " "" args "${CMAKE_MATCH_2}")
      string(REPLACE "," ";" args "${args}")
      list(GET args 0 ns)
      list(GET args 1 cls)
      list(GET args 2 module)
      list(GET args 3 type)
      set(_module_${ns}_${cls} ${module})
      set(_type_${ns}_${cls} ${type})
    endif()
  endforeach()

  set(namespaces "")
  set(current_ns "")
  set(current_cls "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "${arguments_regex}")
      continue()
    endif()
    set(macro "${CMAKE_MATCH_1}")
    string(REPLACE " " "" args "${CMAKE_MATCH_2}")
    string(REPLACE "," ";" args "${args}")
    if(macro STREQUAL "MESSAGE_CLASS")
      if(NOT current_cls STREQUAL "")
        string(APPEND _body_${current_ns} "}${S}\n\n")
      endif()
      list(GET args 0 current_ns)
      list(GET args 1 current_cls)
      list(GET args 2 module)
      list(GET args 3 type)
      list(GET args 4 hash)
      if(NOT current_ns IN_LIST namespaces)
        list(APPEND namespaces ${current_ns})
        set(_body_${current_ns} "")
        set(_declared_${current_ns} "")
        set(_foreign_${current_ns} "")
      endif()
      string(APPEND _declared_${current_ns} "class ${current_cls}${S}\n")
      string(APPEND _body_${current_ns}
        "class ${current_cls} : public KeskTypedMessage<${current_cls}> {\n"
        "public:\n"
        "    static constexpr uint32_t kClassHash = ${hash}${S}\n"
        "    static constexpr int kModule = ${module}${S}\n"
        "    static constexpr int kType = ${type}${S}\n"
        "    ${current_cls}() : KeskTypedMessage(kClassHash) {}\n"
        "    // REQUIRES: message is of this class.\n"
        "    explicit ${current_cls}(const KeskMessageBase& message) : KeskTypedMessage(message) {}\n"
        "    explicit ${current_cls}(KeskMessageBase&& message) : KeskTypedMessage(std::move(message)) {}\n"
        "    explicit ${current_cls}(CRef message) : KeskTypedMessage(message.message()) {}\n")
      continue()
    endif()

    list(GET args 0 number)
    list(GET args 1 index)
    list(GET args 2 hash)
    list(GET args 3 name)
    _message_field_constant(${name} constant)
    set(coordinates "${number}, ${index}, ${hash}")
    set(owner "${current_cls}")
    if(macro STREQUAL "INT")
      set(declaration "KeskIntField<${owner}> ${constant}{${coordinates}}")
    elseif(macro STREQUAL "TEXT")
      set(declaration "KeskTextField<${owner}> ${constant}{${coordinates}}")
    elseif(macro STREQUAL "BYTES")
      set(declaration "KeskBytesField<${owner}> ${constant}{${coordinates}}")
    elseif(macro STREQUAL "LIST_INT")
      set(declaration "KeskIntListField<${owner}> ${constant}{${coordinates}}")
    elseif(macro STREQUAL "LIST_TEXT")
      set(declaration "KeskTextListField<${owner}> ${constant}{${coordinates}}")
    elseif(macro STREQUAL "OBJECT" OR macro STREQUAL "LIST_OBJECT")
      list(GET args 4 element_ns)
      list(GET args 5 element_cls)
      if(NOT DEFINED _module_${element_ns}_${element_cls})
        message(FATAL_ERROR "${def_file}: ${current_ns}::${current_cls}.${name} names unknown class "
                            "${element_ns}::${element_cls}")
      endif()
      if(element_ns STREQUAL current_ns)
        set(element "${element_cls}")
      else()
        set(element "::${element_ns}::${element_cls}")
        string(APPEND _foreign_${current_ns} "namespace ${element_ns} { class ${element_cls}${S} }\n")
      endif()
      if(macro STREQUAL "OBJECT")
        string(CONCAT declaration "KeskObjectField<${owner}, ${element}> ${constant}{${coordinates}, "
                                  "${_module_${element_ns}_${element_cls}}, ${_type_${element_ns}_${element_cls}}}")
      else()
        set(declaration "KeskObjectListField<${owner}, ${element}> ${constant}{${coordinates}}")
      endif()
    else()
      message(FATAL_ERROR "${def_file}: unknown field macro IDX_${macro}")
    endif()
    string(APPEND _body_${current_ns} "    static constexpr ${declaration}${S}\n")
  endforeach()
  if(NOT current_cls STREQUAL "")
    string(APPEND _body_${current_ns} "}${S}\n")
  endif()

  foreach(ns IN LISTS namespaces)
    set(foreign "${_foreign_${ns}}")
    if(NOT foreign STREQUAL "")
      string(REPLACE "\n" ";" foreign_list "${foreign}")
      list(REMOVE_DUPLICATES foreign_list)
      list(REMOVE_ITEM foreign_list "")
      list(SORT foreign_list)
      list(JOIN foreign_list "\n" foreign)
      set(foreign "${foreign}\n\n")
    endif()
    string(CONCAT text
      "// Generated from MessageClasses.def: do not edit. The message classes of namespace ${ns},\n"
      "// each with a descriptor per field (see KeskTypedMessage.h).\n"
      "#pragma once\n\n"
      "#include <cstdint>\n\n"
      "#include \"messages/KeskTypedMessage.h\"\n\n"
      "${foreign}"
      "namespace ${ns} {\n\n"
      "${_declared_${ns}}\n"
      "${_body_${ns}}"
      "\n}  // namespace ${ns}\n")
    string(REPLACE "${S}" ";" text "${text}")
    set(path "${output_dir}/messages/${ns}Messages.h")
    set(old "")
    if(EXISTS "${path}")
      file(READ "${path}" old)
    endif()
    if(NOT old STREQUAL text)
      file(WRITE "${path}" "${text}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEF AND OUT)
  generate_message_headers("${DEF}" "${OUT}")
endif()
