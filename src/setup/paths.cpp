// state folder and routing state file
