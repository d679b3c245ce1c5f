// nusp component
