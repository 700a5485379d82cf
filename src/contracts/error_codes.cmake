# The error codes, each named once: the program's enum and name table
# (helmwise/error_codes.h) and the page's copy (frontend/error_codes.js) are
# made from this list. In the guidance table's order: every code here has a
# guidance row, which the build checks. INTERNAL_TASK_FAILED, a task that
# ended without a result, is a code too but has no row of its own: it takes
# the fallback row.
set(HELMWISE_ERROR_CODES
  OPERATION_BUSY
  APP_NOT_INSTALLED
  APP_INSTALL_FAILED
  APP_PACKAGE_UNTRUSTED
  APP_RESTART_REQUIRED
  UNSUPPORTED_PLATFORM
  ROUTER_URL_INVALID
  ROUTER_DNS_FAILED
  ROUTER_CONNECTION_REFUSED
  ROUTER_TIMEOUT
  ROUTER_TLS_FAILED
  ROUTER_AUTH_FAILED
  ACCOUNT_AUTH_EXPIRED
  ACCOUNT_NOT_LOGGED_IN
  ACCOUNT_API_KEY_MODE
  PLATFORM_TOKEN_INVALID
  ROUTER_VM_LOOPBACK
  ROUTER_LOCAL_SERVICE_MISSING
  ROUTER_OLLAMA_HOST_UNREACHABLE
  ROUTER_MODELS_INVALID
  ROUTER_MODEL_UNAVAILABLE
  ROUTER_RESPONSES_UNSUPPORTED
  PROXY_AUTH_REQUIRED
  CONFIG_PERMISSION_DENIED
  CONFIG_PARSE_FAILED
  CONFIG_OVERRIDDEN
  CONFIG_VERIFY_FAILED
  ROLLBACK_FAILED
  SECRET_STORE_FAILED
  DIAGNOSTIC_EXPORT_FAILED
  REPAIR_NOT_AVAILABLE
  REPAIR_PLAN_STALE
  REPAIR_PLAN_FAILED
  REPAIR_EXECUTION_FAILED
  LIFECYCLE_ACTION_INVALID
  LIFECYCLE_CONFIRMATION_REQUIRED
  LIFECYCLE_DATA_IN_USE
  HELMWISE_UNINSTALLER_MISSING
  LIFECYCLE_STATUS_FAILED
  LIFECYCLE_ACTION_FAILED
  APPEARANCE_UNSUPPORTED
  APPEARANCE_IMAGE_INVALID
  APPEARANCE_GALLERY_UNAVAILABLE
  APPEARANCE_PACKAGE_INVALID
  APPEARANCE_STORAGE_FAILED
  APPEARANCE_STATE_FAILED
  APPEARANCE_APPLY_FAILED
  UPDATE_BUSY
  UPDATE_CHECK_FAILED
  UPDATE_NOT_AVAILABLE
  UPDATE_NOT_CONFIGURED
  UPDATE_NOT_DOWNLOADED
  UPDATE_DOWNLOAD_FAILED
  UPDATE_INSTALL_FAILED
  UPDATE_RECEIPT_FAILED
  UPDATE_SIGNATURE_INVALID
  UPDATE_STATE_UNAVAILABLE
  DIAGNOSTIC_SECRET_DETECTED)
set(HELMWISE_UNGUIDED_ERROR_CODE INTERNAL_TASK_FAILED)

# helmwise_error_codes(<header> <json>): the list as a C++ header and as the
# JSON array the page's copy is filled with.
function(helmwise_error_codes header json)
  set(all ${HELMWISE_ERROR_CODES} ${HELMWISE_UNGUIDED_ERROR_CODE})
  set(seen "")
  set(enumerators "")
  set(names "")
  set(items "")
  foreach(code IN LISTS all)
    if(NOT code MATCHES "^[A-Z][A-Z0-9]*(_[A-Z0-9]+)*$")
      message(FATAL_ERROR "error code '${code}' is not upper-case snake case")
    endif()
    if(code IN_LIST seen)
      message(FATAL_ERROR "error code '${code}' is named twice")
    endif()
    list(APPEND seen ${code})
    string(APPEND enumerators "  ${code},\n")
    string(APPEND names "    \"${code}\",\n")
    list(APPEND items "\"${code}\"")
  endforeach()
  list(LENGTH HELMWISE_ERROR_CODES guided)
  list(LENGTH all count)
  list(JOIN items "," joined)
  set(HELMWISE_ERROR_CODE_ENUMERATORS "${enumerators}")
  set(HELMWISE_ERROR_CODE_NAMES "${names}")
  set(HELMWISE_GUIDED_ERROR_CODE_COUNT ${guided})
  set(HELMWISE_ERROR_CODE_COUNT ${count})
  configure_file(${PROJECT_SOURCE_DIR}/src/contracts/error_codes.h.in ${header} @ONLY)
  file(CONFIGURE OUTPUT ${json} CONTENT "[${joined}]" @ONLY)
endfunction()
