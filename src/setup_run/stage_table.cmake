# The setup run's stages, one row each in SetupStageId's order: the word its
# records carry, its label, what the page shows while it waits, the stage a
# failure of it is classified under, and the setup view's guided step it
# belongs to. The rollback, last, runs only after a failure. The program's
# table (helmwise/setup_stages.h) and the page's copy are both made from it.
set(HELMWISE_SETUP_STAGES
  "preflight|检查本机环境|检查系统环境和安装条件|preflight|service"
  "install_chatgpt|准备 Codex|检测官方应用，缺失时通过 Microsoft Store 安装|install_chatgpt|service"
  "validate_router|读取可用模型|连接服务并获取模型列表|validate_router_models|service"
  "validate_router_response|验证模型可用|发送一次测试请求，确认模型能正常回复|validate_router_response|service"
  "configure_codex|保存 Codex 设置|加密保存密钥，并更新 Codex 配置文件|configure_codex|service"
  "verify|最终检查|再次检查应用、设置和模型服务|verify|verify"
  "rollback|自动恢复设置||rollback|verify")

# helmwise_setup_stages(<header> <json>): the table as a C++ header and as
# the JSON the page's copy is filled with.
function(helmwise_setup_stages header json)
  set(rows "")
  set(items "")
  set(count 0)
  foreach(row IN LISTS HELMWISE_SETUP_STAGES)
    string(REPLACE "|" ";" fields "${row}")
    list(LENGTH fields n)
    if(NOT n EQUAL 5)
      message(FATAL_ERROR "setup stage row '${row}' has ${n} fields, not 5")
    endif()
    list(GET fields 0 word)
    list(GET fields 1 label)
    list(GET fields 2 waiting)
    list(GET fields 3 error_stage)
    list(GET fields 4 step)
    # The texts go into a C++ literal, JSON and a script's template string
    # as they are.
    if(row MATCHES "[\"`$]" OR row MATCHES "[\\\\]")
      message(FATAL_ERROR "setup stage row '${row}' holds a quote, a backtick, a $ or a backslash")
    endif()
    string(APPEND rows "    {\"${word}\", \"${label}\", \"${waiting}\", \"${error_stage}\", \"${step}\"},\n")
    list(APPEND items
      "{\"id\":\"${word}\",\"label\":\"${label}\",\"waiting\":\"${waiting}\",\"step\":\"${step}\"}")
    math(EXPR count "${count} + 1")
  endforeach()
  list(JOIN items "," joined)
  set(HELMWISE_SETUP_STAGE_COUNT ${count})
  set(HELMWISE_SETUP_STAGE_ROWS "${rows}")
  configure_file(${PROJECT_SOURCE_DIR}/src/setup_run/setup_stages.h.in ${header} @ONLY)
  file(CONFIGURE OUTPUT ${json} CONTENT "[${joined}]" @ONLY)
endfunction()
