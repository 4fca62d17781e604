# bash completion for nx1tool and rtfreport.
# Installed as share/bash-completion/completions/nx1tool and .../rtfreport (the same file).

_nx1tool() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  local commands="info dict export import check blank pack rebuild-index restructure recover count help"
  if ((cword == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local command=${words[1]}
  case $prev in
    --passphrase | --encrypt-with)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    -o | --output)
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  local options
  case $command in
    info | dict) options="--json --passphrase --help" ;;
    export) options="--json --with-fields --csv -o --output --passphrase --help" ;;
    import) options="--json --csv --replace --passphrase --help" ;;
    check) options="--passphrase --help" ;;
    blank) options="--force --encrypt-with --help" ;;
    pack | rebuild-index) options="--quiet --help" ;;
    restructure) options="--map --quiet --help" ;;
    recover) options="--help" ;;
    count) options="--filter --help" ;;
    help)
      ((cword == 2)) && COMPREPLY=($(compgen -W "info dict export import check blank pack rebuild-index restructure recover count" -- "$cur"))
      return
      ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  # Table files first; import's data file may be any file.
  local position=0 i
  for ((i = 2; i < cword; i++)); do
    case ${words[i]} in
      --passphrase | --encrypt-with | -o | --output) ((i++)) ;;
      -*) ;;
      *) ((position++)) ;;
    esac
  done
  if [[ $command == import && $position -ge 1 ]]; then
    COMPREPLY=($(compgen -f -- "$cur"))
  else
    COMPREPLY=($(compgen -f -X '!*.nx1' -- "$cur") $(compgen -d -- "$cur"))
  fi
}

_rtfreport() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  case $prev in
    --options)
      COMPREPLY=($(compgen -W "eoGraphicsWmfCompatible eoGraphicsBinary eoClearMissedFields eoDotAsColon eoNumericFormatClearZero" -- "$cur"))
      return
      ;;
    --locale)
      COMPREPLY=($(compgen -W "$(locale -a 2>/dev/null)" -- "$cur"))
      return
      ;;
    --data | --var | --true | --false | --lang | --charset)
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "--data --var --options --true --false --lang --charset --locale --open --warn-missing --help --version" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _nx1tool nx1tool
complete -F _rtfreport rtfreport
